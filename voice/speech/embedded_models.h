// embedded_models.h: the voice models linked into the program, with the
// SHA-256 each was built with (64 lower-case hexadecimal characters). The
// build embeds the files its options KELVO_G2P_ENCODER_MODEL,
// KELVO_G2P_DECODER_MODEL and KELVO_TURN_MODEL name; a model no option names
// has no bytes and no digest, so its integrity check fails.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvo::speech {

struct EmbeddedModel {
  std::span<const std::uint8_t> bytes;
  std::string_view sha256;
};

EmbeddedModel embedded_g2p_encoder();
EmbeddedModel embedded_g2p_decoder();
EmbeddedModel embedded_turn_detector();

}  // namespace kelvo::speech
