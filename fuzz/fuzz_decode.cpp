// Arbitrary bytes through the image decoders: DecodeImage and each format's
// decoder directly. A decoder either returns a whole image of a size it
// accepts, or no image and a reason; DecodeImage returns what the decoder of
// the format it recognises returns. The 16-bit reduction (High or Stretch,
// by the parity of the input's size) changes sample values only: an image
// decodes with the other one too, to the same size (checked on images up to
// a megapixel; a third decoding of the largest, a few hundred bytes of fax
// data for 10^8 pixels, would pass the fuzzer's time limit).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imageio.h"

namespace {

[[noreturn]] void Fail(const char* decoder, const char* what) {
  std::fprintf(stderr, "fuzz_decode: %s: %s\n", decoder, what);
  std::abort();
}

void CheckResult(const char* decoder, bool ok, const imageio::Image& image,
                 const std::string& error) {
  if (!ok) {
    if (error.empty()) Fail(decoder, "refused without a reason");
    if (!image.pixels.empty() || image.width || image.height || image.channels)
      Fail(decoder, "refused but left an image");
    return;
  }
  if (image.channels != 1 && image.channels != 3) Fail(decoder, "channel count not 1 or 3");
  if (!imageio::CheckImageSize(image.width, image.height).empty())
    Fail(decoder, "returned a size it must refuse");
  if (image.pixels.size() != size_t(image.width) * image.height * image.channels)
    Fail(decoder, "pixel count does not match the size");
}

bool Same(const imageio::Image& a, const imageio::Image& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         a.pixels == b.pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  typedef bool Decoder(const unsigned char*, size_t, imageio::Image&, std::string&,
                       imageio::Bits16);
  struct Named {
    const char* name;
    Decoder* decode;
  };
  const Named decoders[] = {{"DecodePNG", imageio::DecodePNG},
                            {"DecodePNM", imageio::DecodePNM},
                            {"DecodeTIFF", imageio::DecodeTIFF}};
  const imageio::Bits16 mode = size % 2 ? imageio::Bits16::Stretch : imageio::Bits16::High;
  imageio::Image image;
  std::string error;
  bool ok = imageio::DecodeImage(data, size, image, error, mode);
  CheckResult("DecodeImage", ok, image, error);
  bool matched = !ok;
  for (const Named& d : decoders) {
    imageio::Image direct;
    std::string direct_error;
    bool direct_ok = d.decode(data, size, direct, direct_error, mode);
    CheckResult(d.name, direct_ok, direct, direct_error);
    if (ok && direct_ok && Same(image, direct)) matched = true;
  }
  imageio::Image jpeg;
  std::string jpeg_error;
  bool jpeg_ok = imageio::DecodeJPEG(data, size, jpeg, jpeg_error);
  CheckResult("DecodeJPEG", jpeg_ok, jpeg, jpeg_error);
  if (ok && jpeg_ok && Same(image, jpeg)) matched = true;
  if (!matched) Fail("DecodeImage", "returned an image that no format's decoder returns");

  if (!ok || size_t(image.width) * image.height > (1u << 20)) return 0;
  imageio::Image other;
  const imageio::Bits16 other_mode =
      mode == imageio::Bits16::High ? imageio::Bits16::Stretch : imageio::Bits16::High;
  bool other_ok = imageio::DecodeImage(data, size, other, error, other_mode);
  if (!other_ok) Fail("DecodeImage", "the 16-bit reduction decided whether it decodes");
  if (other.width != image.width || other.height != image.height ||
      other.channels != image.channels)
    Fail("DecodeImage", "the 16-bit reduction changed the size");
  return 0;
}
