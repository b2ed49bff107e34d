"""The C library's iconv, as the desktop build and GCC's -fexec-charset use it.

Shared by the scripts beside this one that read CP932 off this machine's converter.
"""
import ctypes
import ctypes.util

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                       ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
FAILED = ctypes.c_size_t(-1).value


def open_converter(to, source):
    """A converter from source to to (encoding names as bytes), or None when there is none."""
    cd = libc.iconv_open(to, source)
    return None if cd in (None, ctypes.c_void_p(-1).value) else cd


def convert(cd, data):
    """The converted bytes, or None when iconv refuses or leaves input over."""
    libc.iconv(cd, None, None, None, None)
    inbuf = ctypes.c_char_p(data)
    inleft = ctypes.c_size_t(len(data))
    # Room for UTF-16 from single bytes, the widest growth these scripts convert.
    out = ctypes.create_string_buffer(len(data) * 2 + 16)
    outptr = ctypes.c_char_p(ctypes.addressof(out))
    outleft = ctypes.c_size_t(len(out))
    if libc.iconv(cd, ctypes.byref(inbuf), ctypes.byref(inleft), ctypes.byref(outptr), ctypes.byref(outleft)) == FAILED:
        return None
    if inleft.value != 0:
        return None
    return out.raw[:len(out) - outleft.value]
