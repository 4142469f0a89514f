// unicode.cpp: UTF-8 decoding and repair, character classes and NFC.
//
// The tables come from scripts/gen_unicode_tables (unicode_tables.h describes
// their layout). Everything here is a pure function of its arguments and the
// constant tables, so any thread may call anything at any time.

#include "engine/protocol/json/unicode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/protocol/json/unicode_tables.h"

namespace kelvo::text {
namespace {

using tables::FlagRange;
using tables::NfcInfo;
using tables::NfcPair;

// ------------------------------------------------------------------ UTF-8 ---

// What a first byte says about its sequence: the length (0: starts none) and
// the range of the second byte. The narrower second-byte ranges of E0, ED, F0
// and F4 are what exclude overlongs, surrogates and code points above U+10FFFF.
struct Lead {
  std::uint8_t length;
  std::uint8_t lo;
  std::uint8_t hi;
};

constexpr std::array<Lead, 256> make_leads() {
  std::array<Lead, 256> t{};
  for (int b = 0; b < 0x80; ++b) t[b] = {1, 0, 0};
  for (int b = 0xC2; b <= 0xDF; ++b) t[b] = {2, 0x80, 0xBF};
  for (int b = 0xE0; b <= 0xEF; ++b) t[b] = {3, 0x80, 0xBF};
  t[0xE0].lo = 0xA0;
  t[0xED].hi = 0x9F;
  for (int b = 0xF0; b <= 0xF4; ++b) t[b] = {4, 0x80, 0xBF};
  t[0xF0].lo = 0x90;
  t[0xF4].hi = 0x8F;
  return t;
}

constexpr std::array<Lead, 256> kLeads = make_leads();

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

// ------------------------------------------------------- character classes ---

// Flags of U+0000..007F; constant-initialised, so valid before any code runs.
constexpr std::array<std::uint8_t, 128> make_ascii() {
  std::array<std::uint8_t, 128> t{};
  for (int c = '\t'; c <= '\r'; ++c) t[c] = kFlagWhiteSpace;
  t[' '] = kFlagWhiteSpace;
  for (int c = '0'; c <= '9'; ++c) t[c] = kFlagNumber;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kFlagLetter | kFlagLetterOrMark | kFlagUpperClass;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kFlagLetter | kFlagLetterOrMark | kFlagLowerClass;
  return t;
}

constexpr std::array<std::uint8_t, 128> kAscii = make_ascii();

// ---------------------------------------------------------- normalisation ---

constexpr char32_t kHangulS = 0xAC00;
constexpr char32_t kHangulL = 0x1100;
constexpr char32_t kHangulV = 0x1161;
constexpr char32_t kHangulT = 0x11A7;  // one before the first trailing jamo
constexpr char32_t kHangulLCount = 19;
constexpr char32_t kHangulVCount = 21;
constexpr char32_t kHangulTCount = 28;
constexpr char32_t kHangulNCount = kHangulVCount * kHangulTCount;  // 588
constexpr char32_t kHangulSCount = kHangulLCount * kHangulNCount;  // 11172

inline const NfcInfo& nfc_info(char32_t cp) {
  if (cp >= tables::kNfcLimit) return tables::kNfcInfo[0];
  return tables::kNfcInfo[tables::kNfcStage2[tables::kNfcStage1[cp / tables::kNfcBlockSize]]
                                            [cp % tables::kNfcBlockSize]];
}

// One code point of a segment being normalised, with what ordering and
// composition need to know about it.
struct Mark {
  char32_t cp;
  std::uint8_t ccc;
  std::uint8_t flags;
};

// The primary composite of (first, second), or 0.
char32_t compose_pair(char32_t first, char32_t second) {
  if (first - kHangulL < kHangulLCount && second - kHangulV < kHangulVCount) {
    return kHangulS + ((first - kHangulL) * kHangulVCount + (second - kHangulV)) * kHangulTCount;
  }
  if (first - kHangulS < kHangulSCount && (first - kHangulS) % kHangulTCount == 0 &&
      second - kHangulT - 1 < kHangulTCount - 1) {
    return first + (second - kHangulT);
  }
  const NfcPair* end = tables::kNfcCompose + tables::kNfcComposeCount;
  const NfcPair* it = std::lower_bound(
      tables::kNfcCompose, end, std::pair<char32_t, char32_t>(first, second),
      [](const NfcPair& row, const std::pair<char32_t, char32_t>& key) {
        return row.first < key.first || (row.first == key.first && row.second < key.second);
      });
  if (it != end && it->first == first && it->second == second) return it->composite;
  return 0;
}

// Canonical ordering: within each run of non-starters, a stable sort by
// combining class. Runs are almost always a few marks long and an insertion
// sort is best; a long run (text piling up thousands of marks on one base)
// gets a merge sort so that such input cannot cost quadratic time. Both give
// the same order.
void canonical_order(std::vector<Mark>& v) {
  constexpr std::size_t kInsertionMax = 32;
  const auto by_class = [](const Mark& a, const Mark& b) { return a.ccc < b.ccc; };
  std::size_t i = 0;
  const std::size_t n = v.size();
  while (i < n) {
    if (v[i].ccc == 0) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < n && v[end].ccc != 0) ++end;
    if (end - i > kInsertionMax) {
      std::stable_sort(v.begin() + i, v.begin() + end, by_class);
    } else {
      for (std::size_t k = i + 1; k < end; ++k) {
        const Mark m = v[k];
        std::size_t j = k;
        for (; j > i && v[j - 1].ccc > m.ccc; --j) v[j] = v[j - 1];
        v[j] = m;
      }
    }
    i = end;
  }
}

// Canonical composition in place; the kept code points end up at the front.
void compose(std::vector<Mark>& v) {
  constexpr int kNone = -1;
  std::size_t starter = 0;
  bool have_starter = false;
  int last_class = kNone;  // of the last code point kept since the starter
  std::size_t kept = 0;
  for (std::size_t r = 0; r < v.size(); ++r) {
    const Mark m = v[r];
    if (have_starter && (m.flags & tables::kNfcCombinesBack) &&
        (last_class == kNone || last_class < m.ccc)) {
      if (char32_t c = compose_pair(v[starter].cp, m.cp)) {
        v[starter].cp = c;  // a composite of a starter is a starter
        continue;
      }
    }
    v[kept] = m;
    if (m.ccc == 0) {
      starter = kept;
      have_starter = true;
      last_class = kNone;
    } else {
      last_class = m.ccc;
    }
    ++kept;
  }
  v.resize(kept);
}

void append_mark(std::vector<Mark>& v, char32_t cp) {
  const NfcInfo& info = nfc_info(cp);
  v.push_back({cp, info.ccc, info.flags});
}

// Normalises one segment (valid UTF-8 only) and appends it to `out`. `work`
// is scratch space kept by the caller across segments.
void normalize_segment(std::string_view seg, std::string& out, std::vector<Mark>& work) {
  work.clear();
  std::size_t i = 0;
  while (i < seg.size()) {
    char32_t cp;
    int error;
    i += utf8_next(seg, i, cp, error);
    if (cp - kHangulS < kHangulSCount) {
      const char32_t s = cp - kHangulS;
      append_mark(work, kHangulL + s / kHangulNCount);
      append_mark(work, kHangulV + s % kHangulNCount / kHangulTCount);
      if (s % kHangulTCount != 0) append_mark(work, kHangulT + s % kHangulTCount);
      continue;
    }
    const NfcInfo& info = nfc_info(cp);
    if (info.length == 0) {
      work.push_back({cp, info.ccc, info.flags});
      continue;
    }
    for (std::size_t k = 0; k < info.length; ++k) {
      append_mark(work, tables::kNfcDecomp[info.decomp + k]);
    }
  }
  canonical_order(work);
  compose(work);
  for (const Mark& m : work) append_utf8(out, m.cp);
}

}  // namespace

std::size_t utf8_next(std::string_view s, std::size_t pos, char32_t& cp, int& error) {
  cp = kReplacement;
  if (pos >= s.size()) {  // outside the text: report it as cut off
    error = kUtf8Truncated;
    return 1;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const unsigned b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    error = kUtf8Ok;
    return 1;
  }
  const Lead lead = kLeads[b0];
  if (lead.length == 0) {
    error = kUtf8Invalid;
    return 1;
  }
  if (avail == 1) {
    error = kUtf8Truncated;
    return 1;
  }
  const unsigned b1 = p[1];
  if (b1 < lead.lo || b1 > lead.hi) {
    error = kUtf8Invalid;
    return 1;
  }
  char32_t c = ((b0 & (0x7Fu >> lead.length)) << 6) | (b1 & 0x3F);
  for (std::size_t k = 2; k < lead.length; ++k) {
    if (k == avail) {
      error = kUtf8Truncated;
      return k;
    }
    if ((p[k] & 0xC0) != 0x80) {
      error = kUtf8Invalid;
      return k;
    }
    c = (c << 6) | (p[k] & 0x3F);
  }
  cp = c;
  error = kUtf8Ok;
  return lead.length;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)),
                       static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

std::size_t utf8_lossy(std::string_view in, std::string& out, bool final) {
  const std::size_t n = in.size();
  std::size_t run = 0;  // start of the valid run not yet appended
  std::size_t i = 0;
  while (i < n) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    int error;
    const std::size_t len = utf8_next(in, i, cp, error);
    if (error == kUtf8Ok) {
      i += len;
      continue;
    }
    out.append(in.data() + run, i - run);
    if (error == kUtf8Truncated) {  // only at the end: i + len == n
      if (!final) return i;
      out.append(kReplacementUtf8, 3);
      return n;
    }
    out.append(kReplacementUtf8, 3);
    i += len;
    run = i;
  }
  out.append(in.data() + run, n - run);
  return n;
}

std::uint8_t char_flags(char32_t cp) {
  if (cp < 0x80) return kAscii[cp];
  // The first row whose last code point is not below cp (a lower bound).
  const FlagRange* p = tables::kUnicodeRanges;
  const FlagRange* const end = p + tables::kUnicodeRangeCount;
  std::size_t n = tables::kUnicodeRangeCount;
  while (n > 1) {
    const std::size_t half = n / 2;
    p = p[half - 1].last < cp ? p + half : p;
    n -= half;
  }
  p += p->last < cp;
  if (p == end || cp < p->first) return 0;
  return static_cast<std::uint8_t>(p->flags);
}

std::string nfc(std::string_view s) {
  // Below U+0300 every code point is stable and combines with nothing before
  // it, and its UTF-8 has no byte above 0xCB. Test four bytes at a time: for
  // a byte b with its top bit set, (b & 0x7F) + 0x34 reaches 0x80 exactly
  // when b >= 0xCC, and never carries into the next byte.
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, p + i, 4);
    if (((w & 0x7F7F7F7Fu) + 0x34343434u) & w & 0x80808080u) return nfc_tables(s);
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) > 0xCB) return nfc_tables(s);
  }
  return std::string(s);
}

// Walks the text in segments: a segment starts at a code point that is stable
// on its own (ASCII included) or just after an invalid stretch, and takes in
// the unstable code points after it. Only segments holding an unstable code
// point are rewritten; the text between them is copied in one piece.
std::string nfc_tables(std::string_view s) {
  const std::size_t n = s.size();
  std::string out;
  std::vector<Mark> work;
  bool rewrote = false;
  std::size_t seg = 0;      // start of the current segment
  bool dirty = false;       // the current segment holds an unstable code point
  std::size_t emitted = 0;  // input before this is in `out` (once rewrote)

  const auto close = [&](std::size_t end) {
    if (!dirty) return;
    if (!rewrote) {
      out.reserve(n + 16);
      rewrote = true;
    }
    out.append(s.data() + emitted, seg - emitted);
    normalize_segment(s.substr(seg, end - seg), out, work);
    emitted = end;
    dirty = false;
  };

  std::size_t i = 0;
  while (i < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      close(i);
      seg = i++;
      continue;
    }
    char32_t cp;
    int error;
    const std::size_t len = utf8_next(s, i, cp, error);
    if (error != kUtf8Ok) {  // passes through verbatim, outside any segment
      close(i);
      i += len;
      seg = i;
      continue;
    }
    if (nfc_info(cp).flags & tables::kNfcNotStable) {
      dirty = true;
    } else {
      close(i);
      seg = i;
    }
    i += len;
  }
  close(n);
  if (!rewrote) return std::string(s);
  out.append(s.data() + emitted, n - emitted);
  return out;
}

const char* nfc_implementation() { return "tables, Unicode 14.0.0"; }

}  // namespace kelvo::text
