// fingerprint.h: what a receipt says about the engine and the model a run was
// made on.
//
// The server's `load`, the `run` tool and the `verify` tool each put
// `receipt_extra(mock, folder)` into their Deliberator's
// `Options::receipt_extras`; the receipt writer merges it into every receipt.
// `verify` later names the catalogue entry a recorded model came from with
// `match_catalog`.
//
// Receipt extras, members in this order:
//   engine   {"backend": "mock"}  on the mock engine;
//            {"backend": "metal", "metal_compiler": kMetalCompiler}  otherwise
//   model    the real engine with a model folder only: model_fingerprint(folder)
//
// Model fingerprint, members in this order:
//   folder             last component of the folder path
//   files              {name: SHA-256 hex} for each metadata file present, in
//                      kMetadataFiles order
//   safetensors_bytes  total size of the *.safetensors files directly in the folder
//   drafter            null, or {"config.json": SHA-256 hex of dflash/config.json
//                      ("" when unreadable), "bytes": size of dflash/model.safetensors}
//
// Weight files are only measured, never read: fingerprinting a model of many
// gigabytes costs a directory listing and the few small metadata files.
// Nothing here fails; what cannot be read is left out. Only regular files
// (after following links) count.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "engine/protocol/json/json.h"
#include "platform/crypto/sha256.h"

namespace kelvo::worker {

// The compiler text the GPU engine's receipts carry.
inline constexpr std::string_view kMetalCompiler =
    "Apple metal version 32023.921 (metalfe-32023.921.6)";

// The metadata files whose hashes identify a model, in fingerprint order.
inline constexpr std::array<std::string_view, 5> kMetadataFiles = {
    "config.json", "tokenizer.json", "tokenizer_config.json", "chat_template.jinja",
    "model.safetensors.index.json"};

// The receipt extras object (above). On the mock engine no file is read.
json::Value receipt_extra(bool mock, const std::string& model_dir);

// The fingerprint object of a model folder (above).
json::Value model_fingerprint(const std::string& model_dir);

// The file's SHA-256 as 64 lower-case hex digits; the empty text when the file
// cannot be opened or read.
using crypto::sha256_file;

// The catalogue entry a recorded receipt's `model` object came from:
// {catalog_version, id, repo, revision, files_matched} of the first entry of
// the catalogue at `catalog_path` with at least two file hashes equal to the
// recorded ones and none different; null when none qualifies, when the
// recording has no `files` with a `config.json` hash, or when the catalogue
// cannot be read or parsed.
json::Value match_catalog(const json::Value& model, const std::string& catalog_path);

}  // namespace kelvo::worker
