# cmake -DPNG=ulvexocr.png -DICON=ulvexocr.ico -P check_icon.cmake
# Fails unless PNG is a 256 x 256 RGBA image (8 bits a channel) and ICON is an
# icon file with exactly one entry that holds those PNG bytes.

function(fail message)
  message(FATAL_ERROR "${message}")
endfunction()

# Reads `count` bytes at `offset` of the hex text `hex`, little-endian, as a number.
function(read_le hex offset count out)
  set(value "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    math(EXPR at "(${offset} + ${i}) * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    set(value "${byte}${value}")
  endforeach()
  math(EXPR value "0x${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

file(READ "${PNG}" png HEX)
file(READ "${ICON}" ico HEX)

string(SUBSTRING "${png}" 0 16 signature)
if(NOT signature STREQUAL "89504e470d0a1a0a")
  fail("${PNG} is not a PNG file")
endif()
# IHDR, the first chunk: width and height (big-endian), bit depth, colour type.
# 256 is 00000100; 8 bits a channel; colour type 6 is RGBA.
string(SUBSTRING "${png}" 24 28 ihdr)
if(NOT ihdr STREQUAL "4948445200000100000001000806")
  fail("${PNG} is not a 256 x 256 RGBA image with 8 bits a channel (IHDR ${ihdr})")
endif()
string(SUBSTRING "${ico}" 0 12 directory)
if(NOT directory STREQUAL "000001000100")
  fail("${ICON} is not an icon file with exactly one entry")
endif()
# The entry: 0 x 0 stands for 256 x 256; no palette; 1 plane; 32 bits a pixel.
string(SUBSTRING "${ico}" 12 16 entry)
if(NOT entry STREQUAL "0000000001002000")
  fail("${ICON}: the entry is not 256 x 256 at 32 bits a pixel")
endif()
string(LENGTH "${png}" png_digits)
math(EXPR png_size "${png_digits} / 2")
read_le("${ico}" 14 4 size)
read_le("${ico}" 18 4 offset)
if(NOT size EQUAL png_size OR NOT offset EQUAL 22)
  fail("${ICON}: the entry says ${size} bytes at ${offset}, expected ${png_size} bytes at 22")
endif()
string(SUBSTRING "${ico}" 44 -1 image)
if(NOT image STREQUAL png)
  fail("${ICON} does not hold the bytes of ${PNG}")
endif()
