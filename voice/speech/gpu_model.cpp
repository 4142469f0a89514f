// gpu_model.cpp: see gpu_model.h.
#include "voice/speech/gpu_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

namespace kelvo::gpu_model {

namespace fs = std::filesystem;
using speech::fail;
using speech::Result;

namespace {

// One field of a message: its number and wire type, its payload and its raw
// bytes (key included), as offsets into the message.
struct Field {
  // The offsets count from the start of the message given to split. A nested message is split on
  // its own and starts again at 0, so a field must be used only with the view it came from.
  std::uint64_t number = 0;
  int type = 0;
  std::size_t payload = 0, payload_size = 0;
  std::size_t raw = 0, raw_size = 0;
};

// Reads a varint at `at`, moving `at` past it.
std::optional<std::string_view> read_varint(std::string_view s, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (at >= s.size()) return kEndsEarly;
    const auto byte = static_cast<unsigned char>(s[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) return std::nullopt;
  }
  // Ten bytes are enough for 64 bits, so a tenth byte that still announces another one is an
  // error.
  return kMalformedNumber;
}

// Lists the fields of one message in file order without looking into nested messages; callers
// split a payload again to go deeper. The first error drops the whole list.
Result<std::vector<Field>> split(std::string_view message) {
  std::vector<Field> fields;
  std::size_t at = 0;
  while (at < message.size()) {
    Field f;
    f.raw = at;
    std::uint64_t key;
    if (auto e = read_varint(message, at, key)) return fail(std::string(*e));
    // The low three bits are the wire type and the rest is the field number: 0x3A is 58, so field
    // 7 of type 2.
    f.number = key >> 3;
    f.type = static_cast<int>(key & 7);
    std::uint64_t length = 0;
    switch (f.type) {
      case 0: {
        f.payload = at;
        std::uint64_t ignored;
        if (auto e = read_varint(message, at, ignored)) return fail(std::string(*e));
        length = at - f.payload;
        // The number was read only to measure it. Going back to its start lets the shared code
        // below step over it as it does for the other types.
        at = f.payload;
        break;
      }
      case 1:
        length = 8;
        break;
      case 2:
        if (auto e = read_varint(message, at, length)) return fail(std::string(*e));
        break;
      case 5:
        length = 4;
        break;
      default:
        return fail(std::string(kNotOnnx));
    }
    f.payload = at;
    // Checked before the addition below, which would otherwise wrap around for a length near the
    // 64-bit limit and pass the end check.
    if (length > SIZE_MAX - at) return fail(std::string(kMalformed));
    if (at + length > message.size()) return fail(std::string(kEndsEarly));
    f.payload_size = static_cast<std::size_t>(length);
    at += f.payload_size;
    f.raw_size = at - f.raw;
    fields.push_back(f);
  }
  return fields;
}

std::string_view payload(std::string_view message, const Field& f) {
  return message.substr(f.payload, f.payload_size);
}
std::string_view raw(std::string_view message, const Field& f) { return message.substr(f.raw, f.raw_size); }

// Writes the shortest form, the reverse of read_varint: 300 becomes AC 02, and 0 becomes a single
// zero byte.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Writes a length-delimited field. The key is one byte without a continuation bit, which limits
// this helper to field numbers up to 15.
void put_field(std::string& out, unsigned char key, std::string_view bytes) {
  out.push_back(static_cast<char>(key));
  put_varint(out, bytes.size());
  out.append(bytes);
}

// Every value of the attribute's fields 8, packed or not, as signed.
Result<std::vector<std::int64_t>> ints_of(std::string_view attribute, const std::vector<Field>& fields) {
  std::vector<std::int64_t> out;
  for (const Field& f : fields) {
    if (f.number != 8) continue;
    const std::string_view p = payload(attribute, f);
    // An unpacked field holds one number and a packed one holds many, so the same loop serves
    // both. A negative value is stored as ten bytes and regains its sign in the cast.
    for (std::size_t at = 0; at < p.size();) {
      std::uint64_t v;
      if (auto e = read_varint(p, at, v)) return fail(std::string(*e));
      out.push_back(static_cast<std::int64_t>(v));
    }
  }
  return out;
}

// The views point into the model's bytes, which must outlive this object.
struct Attribute {
  std::string_view bytes;  // the attribute message
  std::vector<Field> fields;
  std::optional<std::string_view> name;
};

// The node changed, none when it stays as it is, or an error.
Result<std::optional<std::string>> change_node(std::string_view node) {
  // Works on the node's content without its key and length; the caller adds those again. It finds
  // the two attributes, checks that the amount can be moved, then writes the node anew field by
  // field.
  auto split_node = split(node);
  if (!split_node) return split_node.failure();
  const std::vector<Field>& node_fields = split_node.value();
  const std::vector<Field>* fields = &node_fields;
  bool transposed = false;
  for (const Field& f : node_fields) {
    if (f.number == 4 && f.type == 2 && payload(node, f) == "ConvTranspose") transposed = true;
  }
  if (!transposed) return std::optional<std::string>();

  // Slots match the node's field indexes, so the rebuild below can find the parsed form of field i
  // directly. Fields that are not attributes leave their slot empty.
  std::vector<std::optional<Attribute>> attributes(fields->size());  // by field index
  std::optional<std::size_t> j, k;
  for (std::size_t i = 0; i < fields->size(); ++i) {
    const Field& f = (*fields)[i];
    if (f.number != 5 || f.type != 2) continue;
    Attribute a;
    a.bytes = payload(node, f);
    auto inner = split(a.bytes);
    if (!inner) return inner.failure();
    a.fields = std::move(inner).value();
    for (const Field& g : a.fields) {
      if (g.number == 1 && g.type == 2) {
        a.name = payload(a.bytes, g);
        break;
      }
    }
    // A missing name compares unequal, and if a name occurs twice the first one is used.
    if (a.name == "output_padding" && !j) j = i;
    if (a.name == "pads" && !k) k = i;
    attributes[i] = std::move(a);
  }
  if (!j || !k) return std::optional<std::string>();
  auto out_read = ints_of(attributes[*j]->bytes, attributes[*j]->fields);
  if (!out_read) return out_read.failure();
  auto pads_read = ints_of(attributes[*k]->bytes, attributes[*k]->fields);
  if (!pads_read) return pads_read.failure();
  const std::vector<std::int64_t>* out = &out_read.value();
  const std::vector<std::int64_t>* pads = &pads_read.value();
  const std::size_t n = out->size();
  // pads lists all the starts and then all the ends, so it must be exactly twice as long as
  // output_padding.
  if (n == 0 || pads->size() != 2 * n) return std::optional<std::string>();
  for (std::size_t i = 0; i < n; ++i) {
    // The end pad must be able to give up the whole amount. With output_padding 4 and an end pad
    // of 3 it would become -1, so the node stays as it is.
    if ((*out)[i] < 0 || (*out)[i] > (*pads)[n + i]) return std::optional<std::string>();
  }
  std::vector<std::int64_t> new_pads(pads->begin(), pads->begin() + static_cast<std::ptrdiff_t>(n));
  // Starts are kept and ends shrink: pads 3,3,3,3 with output_padding 1,1 become 3,3,2,2.
  for (std::size_t i = 0; i < n; ++i) new_pads.push_back((*pads)[n + i] - (*out)[i]);

  std::string rebuilt;
  for (std::size_t i = 0; i < fields->size(); ++i) {
    const Field& f = (*fields)[i];
    if (i == *j) continue;
    if (i != *k) {
      rebuilt.append(raw(node, f));
      continue;
    }
    const Attribute& a = *attributes[i];
    std::string attribute;
    for (const Field& g : a.fields) {
      // Name, type and other fields are copied as they were; the old numbers are left out because
      // the new ones follow below.
      if (g.number != 8) attribute.append(raw(a.bytes, g));
    }
    for (std::int64_t v : new_pads) {
      // 0x40 is field 8 with wire type 0, so each pad gets its own key, even where the source
      // packed them.
      attribute.push_back(0x40);
      put_varint(attribute, static_cast<std::uint64_t>(v));
    }
    put_field(rebuilt, 0x2A, attribute);
  }
  return std::optional<std::string>(std::move(rebuilt));
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

// A changed node has a new length, so the graph around it needs a new length too. That is why the
// graph is collected in its own buffer and written with put_field, while the model's other fields
// are copied as raw bytes.
Result<Rewritten> rewrite(std::string_view model) {
  auto fields = split(model);
  if (!fields) return fields.failure();
  Rewritten out;
  for (const Field& f : fields.value()) {
    if (f.number != 7 || f.type != 2) {
      out.bytes.append(raw(model, f));
      continue;
    }
    const std::string_view graph = payload(model, f);
    auto graph_fields = split(graph);
    if (!graph_fields) return graph_fields.failure();
    std::string new_graph;
    for (const Field& g : graph_fields.value()) {
      if (g.number == 1 && g.type == 2) {
        auto changed = change_node(payload(graph, g));
        if (!changed) return changed.failure();
        if (changed.value()) {
          put_field(new_graph, 0x0A, *changed.value());
          // The count lets prepare tell a useful rewrite from a plain copy.
          ++out.changed;
          continue;
        }
      }
      new_graph.append(raw(graph, g));
    }
    put_field(out.bytes, 0x3A, new_graph);
  }
  return out;
}

Result<std::string> prepare(const fs::path& source, const fs::path& gpu_model_folder) {
  const fs::path destination = gpu_model_folder / "kokoro-directml" / "model.onnx";
  std::error_code ec;
  // Asked first, so a missing source is reported before anything is read or created.
  const std::uintmax_t source_size = fs::file_size(source, ec);
  if (ec) return fail(error_text(ec));
  const std::uintmax_t existing = fs::file_size(destination, ec);
  // For a source of 10000 bytes, sizes from 5904 to 10000 are reused; the content is not compared.
  // Adding 4096 on the left avoids an unsigned subtraction that would wrap for a small source. A
  // destination that does not exist sets ec and falls through to the rewrite.
  if (!ec && existing <= source_size && existing + 4096 >= source_size) return destination.string();

  std::ifstream in(source, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail(std::strerror(errno));
  auto rewritten = rewrite(bytes);
  if (!rewritten) return rewritten.failure();
  // Returns before the folder is created, so a model without a changeable node leaves nothing
  // behind.
  if (rewritten->changed == 0) return fail(std::string(kNothingToChange));

  const fs::path folder = destination.parent_path();
  if (folder.empty()) return fail(std::string(kNoFolder));
  fs::create_directories(folder, ec);
  if (ec) return fail(error_text(ec));
  std::string temporary = (folder / ".tmpXXXXXX").string();
  // mkstemp fills the six characters into the string itself. The file is made in the destination's
  // folder because rename cannot move a file to another file system.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail(std::strerror(errno));
  const std::string& out = rewritten->bytes;
  for (std::size_t done = 0; done < out.size();) {
    // write may take only part of the data, so the loop goes on from where it stopped, and a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is taken first, because close and unlink may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return fail(why);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so an error here must keep the file
  // from being put into place.
  if (::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return fail(why);
  }
  // mkstemp makes the file readable by its owner only; the model is an
  // ordinary file of the folder.
  ::chmod(temporary.c_str(), 0644);
  // Replaces an older destination in one step, so a reader sees either the old file or the whole
  // new one.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return fail(std::string(kPersistFailed) + why);
  }
  return destination.string();
}

}  // namespace kelvo::gpu_model
