// Serves a folder on 127.0.0.1 with the headers a page with threads needs: shared memory
// (SharedArrayBuffer) is given only to a page that isolates itself from other origins.
//
//   node serve.js FOLDER [PORT]     (port 0: any free port; the port is printed)
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const folder = path.resolve(process.argv[2] || '.');
const port = Number(process.argv[3] || 8080);
const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.wasm': 'application/wasm',
  '.data': 'application/octet-stream', '.uma': 'application/octet-stream', '.png': 'image/png',
};

const server = http.createServer((request, response) => {
  const headers = {
    'Cross-Origin-Opener-Policy': 'same-origin',
    'Cross-Origin-Embedder-Policy': 'require-corp',
    'Cross-Origin-Resource-Policy': 'same-origin',
    'Cache-Control': 'no-store',
  };
  let name;
  try {
    name = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
  } catch (error) {
    response.writeHead(400, headers);
    response.end();
    return;
  }
  if (name.endsWith('/')) name += 'index.html';
  const file = path.join(folder, path.normalize(name));
  // Nothing outside the folder is served.
  if (file !== folder && !file.startsWith(folder + path.sep)) {
    response.writeHead(403, headers);
    response.end();
    return;
  }
  fs.readFile(file, (error, data) => {
    if (error) {
      response.writeHead(404, headers);
      response.end();
      return;
    }
    headers['Content-Type'] = types[path.extname(file)] || 'application/octet-stream';
    response.writeHead(200, headers);
    response.end(data);
  });
});
server.listen(port, '127.0.0.1', () => {
  console.log('serving ' + folder + ' on http://127.0.0.1:' + server.address().port + '/');
});
