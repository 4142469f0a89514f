// safetensors.cpp: mapping, strict header checks and prefaulting of weight
// files. The layout and the invariants are in the header.
#include "engine/base/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

// Upper bound on the JSON header's length, so that a corrupt length field is refused before the
// parser is given a huge range of the mapping.
constexpr std::uint64_t kMaxHeaderBytes = 104857600;  // 100 MiB

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Bytes per element of a dtype name; 0 for a name that is not one of the 15.
std::uint64_t dtype_size(std::string_view dtype) {
  // The zero for an unlisted name doubles as the error signal: index_file rejects it before
  // dividing by the element size.
  static constexpr struct {
    std::string_view name;
    std::uint64_t size;
  } kTypes[] = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E4M3", 1}, {"F8_E5M2", 1},
      {"F16", 2},  {"BF16", 2}, {"I16", 2}, {"U16", 2},
      {"F32", 4},  {"I32", 4},  {"U32", 4},
      {"F64", 8},  {"I64", 8},  {"U64", 8},
  };
  for (const auto& t : kTypes) {
    if (t.name == dtype) return t.size;
  }
  return 0;
}

std::uint64_t page_size() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::uint64_t>(page) : 4096;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The "*.safetensors" files of a folder, sorted as byte strings.
std::vector<std::string> list_weight_files(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry.extension() == ".safetensors") paths.push_back((fs::path(folder) / entry.filename()).string());
  }
  if (ec) fail("Cannot read the model folder " + folder + ": " + ec.message());
  // Directory iteration order is unspecified. Sorting fixes which index each file gets in files_,
  // and which file is reported first when several are bad.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

SafeTensors::~SafeTensors() { close(); }

SafeTensors::SafeTensors(SafeTensors&& other) noexcept
    : files_(std::move(other.files_)), tensors_(std::move(other.tensors_)) {
  // The destructor unmaps whatever files_ lists, so the source must end up empty or the
  // transferred mappings would be released twice.
  other.files_.clear();
  other.tensors_.clear();
}

SafeTensors& SafeTensors::operator=(SafeTensors&& other) noexcept {
  if (this != &other) {
    // The mappings held so far must go before files_ is overwritten, since their addresses are
    // recorded nowhere else.
    close();
    files_ = std::move(other.files_);
    tensors_ = std::move(other.tensors_);
    other.files_.clear();
    other.tensors_.clear();
  }
  return *this;
}

// Pointers obtained from data() dangle after this. Emptying both containers makes a second call
// harmless, which matters because open() and the destructor both call it.
void SafeTensors::close() {
  for (const MappedFile& f : files_) {
    ::munmap(const_cast<std::uint8_t*>(f.addr), f.mapped_bytes);
  }
  files_.clear();
  tensors_.clear();
}

void SafeTensors::open(const std::string& folder) {
  close();
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fail("The model folder is missing: " + folder);
  }
  const std::vector<std::string> paths = list_weight_files(folder);
  if (paths.empty()) fail("No model weights (*.safetensors) in " + folder);
  for (const std::string& path : paths) {
    map_file(path);
    // map_file has just appended the file, so the last index is its own. Each TensorRef keeps that
    // index rather than an address, and data() resolves it later.
    index_file(static_cast<std::int32_t>(files_.size() - 1), folder);
  }
}

// Maps one file whole, read-only and shared, and appends it to `files_`. The
// size comes from the descriptor that is mapped, so the header checks below
// measure the same file the mapping shows.
void SafeTensors::map_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  const bool sized = fd >= 0 && ::fstat(fd, &st) == 0;
  // The first 8 bytes hold the header length, so a shorter file cannot be indexed. This check also
  // keeps the size - 8 in index_file from wrapping around.
  if (!sized || st.st_size < 8) {
    if (fd >= 0) ::close(fd);
    fail(path_exists(path) ? "Truncated weights file " + path : "Cannot map " + path);
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t page = page_size();
  // Rounds up to whole pages: 5000 bytes with 4096-byte pages give 9095 / 4096 = 2 pages, or 8192.
  // close() passes this same length to munmap.
  const std::uint64_t mapped = (size + page - 1) / page * page;
  // A mapping stays valid after its descriptor is closed, so fd is closed before the result is
  // tested and does not leak on either path.
  void* addr = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (addr == MAP_FAILED) fail("Cannot map " + path);
  files_.push_back(MappedFile{path, static_cast<const std::uint8_t*>(addr), size, mapped});
}

// Checks the header of files_[index] and records its tensors.
void SafeTensors::index_file(std::int32_t index, const std::string& folder) {
  const MappedFile& file = files_[static_cast<std::size_t>(index)];
  const std::string& path = file.path;

  std::uint64_t n = 0;
  // The length is little-endian, so the loop starts at the highest byte. Bytes 10 01 followed by
  // six zeros (hex) give 0x0110 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | file.addr[i];
  if (n > kMaxHeaderBytes || n > file.size - 8) fail("Bad header in " + path);

  json::Value header;
  std::string error;
  const std::string_view text(reinterpret_cast<const char*>(file.addr + 8), n);
  if (!json::parse(text, header, &error)) fail("Bad header in " + path + ": " + error);
  if (!header.is_object()) fail("Bad header in " + path);

  const std::uint64_t data_bytes = file.size - 8 - n;  // D
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const json::Member& member : header.members()) {
    const std::string& name = member.first;
    if (name == "__metadata__") continue;
    const json::Value& entry = member.second;
    const std::string prefix = "Bad tensor entry " + name + " in " + path;

    const std::string& dtype = entry["dtype"].as_string();
    const std::uint64_t elem = dtype_size(dtype);
    if (elem == 0) fail(prefix + ": unknown dtype '" + dtype + "'");

    // The element count never exceeds D, so the product cannot overflow.
    std::vector<std::int64_t> shape;
    std::uint64_t count = 1;
    const json::Value& dims = entry["shape"];
    if (dims.is_array()) {
      for (const json::Value& d : dims.items()) {
        if (!d.is_number() || d.as_number(0) < 0) fail(prefix + ": bad shape");
        const std::int64_t dim = d.as_int(0);
        const std::uint64_t udim = static_cast<std::uint64_t>(dim);
        // Dividing instead of multiplying keeps the test itself from overflowing. With D = 100 and
        // shape [10, 11], the first step passes (1 <= 10) and makes count 10, then 10 > 100 / 11 =
        // 9 fails. A zero dimension skips the division and makes count 0.
        if (udim != 0 && count > data_bytes / udim) fail(prefix + ": shape too large");
        count *= udim;
        shape.push_back(dim);
      }
    }

    const json::Value& offsets = entry["data_offsets"];
    if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number() ||
        !offsets[1].is_number()) {
      fail(prefix + ": bad data_offsets");
    }
    const std::int64_t begin = offsets[0].as_int(0);
    const std::int64_t end = offsets[1].as_int(0);
    // Offsets are relative to the end of the header, hence the comparison with D and not the file
    // size. begin == end is accepted and denotes an empty tensor.
    if (begin < 0 || end < begin || static_cast<std::uint64_t>(end) > data_bytes) {
      fail("Tensor outside file: " + name);
    }
    const std::uint64_t nbytes = static_cast<std::uint64_t>(end - begin);
    // The byte range must agree exactly with the shape: F32 with shape [2, 3] needs 24 bytes, as
    // 24 / 4 = 6. An empty shape leaves count at 1, a scalar.
    if (nbytes % elem != 0 || nbytes / elem != count) {
      fail(prefix + ": size does not match dtype and shape");
    }
    // tensors_ spans the whole folder, so this also catches a name repeated in two different
    // files.
    if (tensors_.find(name) != tensors_.end()) {
      fail("Tensor " + name + " appears twice in " + folder);
    }

    const std::uint64_t ubegin = static_cast<std::uint64_t>(begin);
    // The stored offset counts from the start of the file: with n = 272 and begin = 16 it is 8 +
    // 272 + 16 = 296.
    tensors_.emplace(name, TensorRef{name, dtype, std::move(shape), index, 8 + n + ubegin, nbytes});
    // Empty tensors are left out because they share no bytes, yet one at [4, 4) inside [0, 8)
    // would trip the overlap test.
    if (nbytes > 0) ranges.emplace_back(ubegin, static_cast<std::uint64_t>(end));
  }

  std::sort(ranges.begin(), ranges.end());
  // Once sorted by start, comparing neighbours is enough. Ranges may touch, and gaps between them
  // are accepted.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) fail("Overlapping tensors in " + path);
  }
}

const TensorRef* SafeTensors::find(std::string_view name) const {
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

const TensorRef& SafeTensors::get(std::string_view name) const {
  const TensorRef* t = find(name);
  if (t == nullptr) fail("The model file has no tensor " + std::string(name));
  return *t;
}

const std::uint8_t* SafeTensors::data(const TensorRef& tensor) const {
  // The reference must come from this object's own index, because tensor.file is a position in its
  // files_.
  return files_[static_cast<std::size_t>(tensor.file)].addr + tensor.offset;
}

void SafeTensors::prefault(const std::vector<const TensorRef*>& tensors, Progress progress,
                           void* user) const {
  std::uint64_t total = 0;
  for (const TensorRef* t : tensors) {
    if (t != nullptr) total += t->nbytes;
  }
  if (total == 0) return;

  const unsigned hw = std::thread::hardware_concurrency();
  // Between 2 and 8 threads; hardware_concurrency() may return 0 when the count is unknown, which
  // gives 2.
  const unsigned workers = hw < 3 ? 2 : (hw > 8 ? 8 : hw);
  const std::uint64_t page = page_size();
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<unsigned> finished{0};

  auto work = [&] {
    // fetch_add hands each index to exactly one worker, so the list needs no lock.
    for (std::size_t i = next.fetch_add(1); i < tensors.size(); i = next.fetch_add(1)) {
      const TensorRef* t = tensors[i];
      if (t == nullptr || t->nbytes == 0) continue;
      const std::uint8_t* first = data(*t);
      const std::uint8_t* last = first + t->nbytes;
      // madvise requires a page-aligned start, so the range is widened outwards: bytes 5000 to
      // 5100 with 4096-byte pages become 4096 to 8192.
      const std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(first) / page * page;
      const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(last) + page - 1) / page * page;
      ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_WILLNEED);
      // volatile keeps the compiler from dropping reads whose values are unused; the reads are
      // what bring pages in.
      const volatile std::uint8_t* bytes = first;
      for (std::uint64_t off = 0; off < t->nbytes; off += page) (void)bytes[off];
      done.fetch_add(t->nbytes);
    }
    finished.fetch_add(1);
  };

  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) pool.emplace_back(work);
  if (progress != nullptr) {
    // The callback runs on the calling thread, at least once, and advances by whole tensors. The
    // finished count ends the loop once all workers are done, whatever the byte total says.
    do {
      progress(static_cast<float>(static_cast<double>(done.load()) / static_cast<double>(total)), user);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (done.load() < total && finished.load() < workers);
  }
  // The workers use this function's locals by reference, so they must be joined before it returns.
  for (std::thread& th : pool) th.join();
  if (progress != nullptr) progress(1.0f, user);
}

}  // namespace kelvo
