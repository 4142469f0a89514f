// gpu_model.h: the GPU variant of the Kokoro model. Every transposed
// convolution loses its "output_padding" attribute, whose amount moves into
// the node's end "pads" (the output length depends on the two only through
// their difference, so the node's output shape stays the same).
//
// The model file is protobuf wire format. A small walker of our own
// understands only the path model (field 7, graph) → graph (field 1, node)
// → node (field 4, op_type; field 5, attribute) → attribute (field 1, name;
// field 8, ints, packed or one value per field) and copies every other byte
// unchanged.
//
//   wire type   payload
//   0           a varint (up to ten bytes of seven bits, little-endian)
//   1           8 bytes
//   2           a varint length and that many bytes
//   5           4 bytes
//   3, 4, 6, 7  not accepted: "The voice model is not an ONNX model"
//
// The prepared file is <GPU model folder>/kokoro-directml/model.onnx,
// written through a temporary file (mkstemp, ".tmp" and six characters) in
// that folder and renamed onto it. A destination whose size lies between the
// source's size minus 4,096 bytes and the source's size is taken as already
// prepared and not rewritten.
//
// Thread safety: a pure function of the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "voice/speech/result.h"

namespace kelvo::gpu_model {

inline constexpr std::string_view kEndsEarly = "The voice model ends early";
inline constexpr std::string_view kMalformed = "The voice model is malformed";
inline constexpr std::string_view kNotOnnx = "The voice model is not an ONNX model";
inline constexpr std::string_view kMalformedNumber = "The voice model has a malformed number";
inline constexpr std::string_view kNothingToChange =
    "The voice model has no node that needs changing for the GPU.";
inline constexpr std::string_view kNoFolder = "No folder for the GPU voice model";
inline constexpr std::string_view kPersistFailed = "failed to persist temporary file: ";

// The prepared model's path, or the message of what failed.
speech::Result<std::string> prepare(const std::filesystem::path& source,
                                    const std::filesystem::path& gpu_model_folder);

// The model bytes with every changeable transposed convolution changed, and
// how many nodes changed (exposed for tests).
struct Rewritten {
  std::string bytes;
  std::size_t changed = 0;
};
speech::Result<Rewritten> rewrite(std::string_view model);

}  // namespace kelvo::gpu_model
