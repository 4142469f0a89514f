// prefix_store.cpp: the prefix store's format, keys and file handling.
#include "engine/metal/prefix_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>


namespace kelvo::metal {
namespace {

using u64 = std::uint64_t;

// The standard 64-bit FNV-1a offset basis and prime. Model keys, draft keys and token hashes all
// start from this basis, so changing either number changes every key and the names of entries
// already on disk would no longer match.
constexpr u64 kFnvStart = 0xcbf29ce484222325ull;
constexpr u64 kFnvPrime = 0x100000001b3ull;
constexpr char kStoreMagic[4] = {'K', 'L', 'P', 'S'};

// Shifting instead of copying memory keeps the layout independent of the host's byte order: put(p,
// 0x0102, 4) leaves 02 01 00 00. Bits above the width are dropped without notice, and `bytes` must
// not exceed 8, since a shift by 64 or more is undefined.
void put(std::uint8_t* p, u64 v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads from the highest byte down, so each step pushes the earlier ones up: 02 01 00 00 gives
// 0x0102 again.
u64 get(const std::uint8_t* p, int bytes) {
  u64 v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Every byte of the file, read in blocks of 64 KiB; nothing when it cannot be opened.
u64 fnv_file(u64 h, const std::string& path) {
  // With O_NONBLOCK, a named pipe under this name cannot hold the open while it waits for a
  // writer; the S_ISREG test below then leaves it out of the hash.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return h;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<std::uint8_t> block(65536);
    for (;;) {
      const ssize_t got = ::read(fd, block.data(), block.size());
      // A read interrupted by a signal is retried, so a signal cannot cut the hash short and
      // change the key.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // The hash state is carried from byte to byte, so the block size and short reads do not
      // affect the result.
      h = fnv_bytes(h, block.data(), static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return h;
}

}  // namespace

// Written field by field at fixed offsets because StoreHeader has padding after `version` in
// memory, which must not reach the file.
void encode_store_header(const StoreHeader& h, std::uint8_t out[kStoreHeaderBytes]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(kStoreMagic[i]);
  put(out + 4, h.version, 4);
  put(out + 8, h.model_key, 8);
  put(out + 16, h.draft_key, 8);
  put(out + 24, h.tokens, 4);
  put(out + 28, h.points, 4);
  put(out + 32, h.cache_offset, 8);
  put(out + 40, h.draft_offset, 8);
  put(out + 48, h.payload_bytes, 8);
}

// Checks the magic alone. Version, counts and offsets come back as read, so the caller must check
// them before using them as sizes or positions. On false, `h` is left unchanged.
bool decode_store_header(const std::uint8_t in[kStoreHeaderBytes], StoreHeader& h) {
  if (!std::equal(in, in + 4, kStoreMagic, [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
    return false;
  h.version = static_cast<std::uint32_t>(get(in + 4, 4));
  h.model_key = get(in + 8, 8);
  h.draft_key = get(in + 16, 8);
  h.tokens = static_cast<std::uint32_t>(get(in + 24, 4));
  h.points = static_cast<std::uint32_t>(get(in + 28, 4));
  h.cache_offset = get(in + 32, 8);
  h.draft_offset = get(in + 40, 8);
  h.payload_bytes = get(in + 48, 8);
  return true;
}

// `h` is the running state, so calls chain: hashing "a" and then "b" equals hashing "ab". A length
// of 0 returns `h` as it came.
u64 fnv_bytes(u64 h, const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

u64 fnv_u64(u64 h, u64 v) {
  std::uint8_t b[8];
  put(b, v, 8);
  return fnv_bytes(h, b, 8);
}

u64 token_key(const std::vector<std::int32_t>& tokens) {
  u64 h = kFnvStart;
  // The cast to unsigned stops sign extension: token -1 is mixed as 0x00000000FFFFFFFF, not as
  // eight FF bytes.
  for (std::int32_t t : tokens) h = fnv_u64(h, static_cast<std::uint32_t>(t));
  return fnv_u64(h, tokens.size());
}

// Weight files enter by name and size and are never opened, which keeps the key cheap for large
// models; the JSON files enter by content.
u64 dir_key(const std::string& folder, bool full) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, u64>> files;
  std::error_code ec;
  // The error_code overloads do not throw: a missing folder sets `ec` and ends the loop with an
  // empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".safetensors") continue;
    std::error_code size_ec;
    const u64 size = it->file_size(size_ec);
    if (size_ec) continue;
    files.emplace_back(it->path().filename().string(), size);
  }
  // Directory order is unspecified; without the sort the same folder could give different keys.
  std::sort(files.begin(), files.end());
  u64 h = kFnvStart;
  for (const auto& [name, size] : files) {
    for (unsigned char c : name) h = fnv_u64(h, c);
    h = fnv_u64(h, size);
  }
  h = fnv_file(h, folder + "/config.json");
  if (full) {
    h = fnv_file(h, folder + "/model.safetensors.index.json");
    h = fnv_file(h, folder + "/tokenizer.json");
  }
  return h;
}

std::vector<std::uint8_t> token_bytes(const std::vector<std::int32_t>& tokens) {
  std::vector<std::uint8_t> b(tokens.size() * 4);
  for (std::size_t i = 0; i < tokens.size(); ++i) put(b.data() + 4 * i, static_cast<std::uint32_t>(tokens[i]), 4);
  return b;
}

std::string store_file_name(u64 model_key, u64 token_hash) {
  char name[48];
  // 16 + 1 + 16 + 5 = 38 characters and the terminator, which fits the 48 bytes. The zero padding
  // keeps names at one length.
  std::snprintf(name, sizeof name, "%016llx-%016llx.klps", static_cast<unsigned long long>(model_key),
                static_cast<unsigned long long>(token_hash));
  return name;
}

bool make_private_folder(const std::string& folder) {
  namespace fs = std::filesystem;
  // Parents first, each missing one made 0700; folders that exist keep their modes.
  const fs::path target = fs::path(folder).lexically_normal();
  fs::path at;
  for (const fs::path& part : target) {
    at /= part;
    // These parts extend the path but name nothing to create; a trailing slash, for example,
    // yields an empty last part.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    ::mkdir(at.c_str(), 0700);
  }
  struct stat st;
  // The result rests on this check and not on mkdir, which also fails for a folder that already
  // exists. A regular file at the path gives false.
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int open_store_file(const std::string& path) {
  // Non-blocking, so that a named pipe planted under an entry's name does not
  // hold the open; anything but a regular file is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Tested on the open descriptor, not the path, so the file checked is the file that will be
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int create_store_temp(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Length 0 means up to the end of the file. The call is only advice, and pages not yet written to
// disk stay cached.
void drop_cached_pages(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

StoreTime store_now() { return std::chrono::file_clock::now(); }

StoreTime store_mtime(const struct stat& st) {
  using namespace std::chrono;
  // st_mtim counts from the Unix epoch while file_clock may have another, hence the step through
  // system time.
  const sys_time<nanoseconds> sys{seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)};
  return time_point_cast<StoreTime::duration>(file_clock::from_sys(sys));
}

void set_store_mtime(const std::string& path, StoreTime t) {
  using namespace std::chrono;
  const nanoseconds since = duration_cast<nanoseconds>(file_clock::to_sys(t).time_since_epoch());
  // floor, not truncation, keeps the nanosecond part within 0 to 999999999 as utimensat requires:
  // -0.25 s becomes -1 s and 750000000 ns.
  const seconds whole = floor<seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; tv_sec is ignored with this value.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(whole.count());
  times[1].tv_nsec = static_cast<long>((since - whole).count());
  (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace kelvo::metal
