// The GIF decoder, straight into a thumbnail.
#include <cstddef>
#include <cstdint>

#include "fuzz/image_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return orventa::fuzz::DecodeOne(orventa::image::decodeGif, data, size);
}
