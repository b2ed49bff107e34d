# What each example must show besides ending with 0, for RunExample.cmake:
#   output_<name>  regular expressions its standard output must match, one by one
#   log_<name>     regular expressions its Log.txt must match (ASCII: the log is Shift-JIS)
#   pixels_<name>  areas of pictures it wrote, read by ImageMagick, each
#                  "file|left|top|width|height|red,green,blue|least": at least `least` pixels of
#                  the area lie within 3 % of the colour
# Every example that starts the engine ends its log with an empty memory dump (each log line
# may start with the milliseconds since start-up).
set(empty_dump "Alloc memory dump\r?\n([0-9]+:)?\tTotal size:0\\(0\\.000kb\\)  Alloc num:0")

set(output_archive "Data/hello.txt, 26 bytes from the archive: Hello from a keyed archive\n"
                   "again from memory: 26 bytes\n")
set(log_archive "${empty_dump}")

set(output_files "settings.txt, 22 bytes:\nvolume 200\nwindowed 1\n" "  line: volume 200\n  line: windowed 1\n"
                 "level1.txt holds 12, 34 and 56\n" "found level1.txt, 9 bytes\n"
                 "read 6 bytes in the background: 7 8 9" "\ndone\n")
set(log_files "${empty_dump}")

set(output_foundations "five dice:( [1-6])( [1-6])( [1-6])( [1-6])( [1-6])\n" "it is 20[0-9][0-9]-[01][0-9]-[0-3][0-9] ")
set(log_foundations "Ulmox foundations example" "\t[0-9]+ MB of [0-9]+ MB free" "${empty_dump}")

# The picture's centre is (250, 200, 30); JPEG may move it a little.
set(output_image_files "ulmox_example.png: 64 x 48, 32 bits, centre 250 200 30\n"
                       "ulmox_example.jpg: 64 x 48, 24 bits, centre 2(49|5[0-3]) (19[7-9]|20[0-3]) (2[7-9]|3[0-3])\n"
                       "ulmox_example.bmp: 64 x 48, 24 bits, centre 250 200 30\n")
set(pixels_image_files "ulmox_example.png|30|22|4|4|250,200,30|16" "ulmox_example.jpg|30|22|4|4|250,200,30|16"
                       "ulmox_example.bmp|30|22|4|4|250,200,30|16")

set(output_image_processing "sprite alpha: 2 " "centre of the scaled sprite: 40 160 220 alpha 255\n")

set(output_input "^[0-9]+ pad\\(s\\) found\n")
set(log_input "${empty_dump}")

set(output_music "playing the built-in tune\n")
set(log_music "${empty_dump}")

set(output_network "connected on port [0-9]+\n" "server got \"message 0\"\n" "server got \"message 9\"\n"
                   "udp got 8 bytes\n" "the other end saw the loss\n")
set(log_network "${empty_dump}")

set(output_sound "looping: yes\n" "after the halt: stopped\n")
set(log_sound "${empty_dump}")

set(output_sound_file "played beep.wav in [0-9.]+ s\n")
set(log_sound_file "${empty_dump}")

set(log_window "Direct3DDevice9" "${empty_dump}")

# The last of 20 frames: the white frame of rectangles down the left edge; the background
# in the top left corner (40, 60, 120) at that frame's brightness (160 + 95 sin(19 / 60) =
# 189 of 255); the first sprite's opaque middle (255, 128, 136) at (529, 304).
set(pixels_sprites "last-frame.png|8|100|1|280|255,255,255|280" "last-frame.png|10|10|20|20|31,48,89|400"
                   "last-frame.png|527|302|4|4|255,128,136|12")
set(log_sprites "${empty_dump}")

# The last of 20 frames: the Japanese line in yellow, the title in white with its blue edge.
set(pixels_fonts "last-frame.png|40|140|200|30|250,220,60|100" "last-frame.png|100|40|440|60|255,255,255|300"
                 "last-frame.png|100|40|440|60|40,80,200|300")
set(log_fonts "${empty_dump}")
