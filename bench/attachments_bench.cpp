// attachments_bench: attachment text extraction beside the Debian tools on
// the same files, in the same run.
//
//  - PDF: pdfText of a 40-page document whose text stays under the page
//    budget (about 160,000 UTF-16 units), beside `pdftotext FILE -`;
//  - workbook: xlsxText of a workbook whose text stays under the 800,000-byte
//    budget, beside `unzip -p FILE <sheet> <shared strings>`, which inflates the
//    same two parts and does nothing else.
//
// Both files are written into a temporary folder. The tools run as child
// processes with their output sent to /dev/null, so their figures include
// starting a process; ours are calls in this process on bytes already read
// (the attachment reader reads a file once, before any of this). Each figure
// is the best of several runs; the ratio is ours over the tool's (targets:
// PDF within 1.5, workbook within 3).
//
//   bench_attachments [runs]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/coordinator/attachments/pdf_text.h"
#include "app/coordinator/attachments/xlsx_text.h"
#include "app/coordinator/attachments/zip_testing.h"

extern char** environ;

namespace {

using namespace kelvo::app::AttachedFiles;
using Clock = std::chrono::steady_clock;

// The same documents in every run: a linear congruential sequence picks the
// words and numbers.
struct Sequence {
  std::uint32_t state = 12345;
  std::uint32_t below(std::uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  }
};

constexpr std::string_view kWords[] = {"budget", "quarter", "revenue", "the", "of",
                                       "plan",   "review",  "meeting", "notes", "draft",
                                       "answer", "and",     "costs",   "team"};

// `count` words with a space between them.
std::string words(Sequence& seq, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (!s.empty()) s += ' ';
    s += kWords[seq.below(std::size(kWords))];
  }
  return s;
}

// A PDF of `pages` pages, each `lines` lines of Helvetica text.
std::string makePdf(int pages, int lines) {
  Sequence rng;
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int p = 0; p < pages; ++p) kids += std::to_string(4 + 2 * p) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (int p = 0; p < pages; ++p) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
                      "/F1 3 0 R >> >> /Contents " + std::to_string(5 + 2 * p) + " 0 R >>");
    std::string content = "BT /F1 9 Tf 11 TL 36 760 Td\n";
    for (int l = 0; l < lines; ++l) {
      content += '(';
      content += words(rng, 10);
      content += ") Tj T*\n";
    }
    content += "ET";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (std::size_t o : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A workbook of one sheet: `rows` rows of four cells, two of them shared
// strings, one a number and one an inline string.
std::string makeWorkbook(int rows, int strings) {
  Sequence rng;
  std::string sst = "<?xml version=\"1.0\"?><sst>";
  for (int i = 0; i < strings; ++i) sst += "<si><t>" + words(rng, 3) + "</t></si>";
  sst += "</sst>";
  std::string sheet = "<?xml version=\"1.0\"?><worksheet><sheetData>";
  for (int r = 1; r <= rows; ++r) {
    const std::string n = std::to_string(r);
    sheet += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" +
             std::to_string(rng.below(strings)) + "</v></c><c r=\"B" + n + "\"><v>" +
             std::to_string(rng.below(100000)) + "</v></c><c r=\"C" + n + "\" t=\"s\"><v>" +
             std::to_string(rng.below(strings)) + "</v></c><c r=\"E" + n +
             "\" t=\"inlineStr\"><is><t>" + words(rng, 2) + "</t></is></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  return testing::zipOf({{"xl/sharedStrings.xml", sst}, {"xl/worksheets/sheet1.xml", sheet}});
}

template <class F>
double bestMs(int runs, F body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

// Runs `argv` with its output to /dev/null; false when it cannot or fails.
bool runQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  char folder[] = "/tmp/kelvo-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string dir = folder;
  int status = 0;

  // One document: ours on its bytes, the tool on its file, and the ratio.
  const auto compare = [&](const char* label, const std::string& bytes, const std::string& path,
                           auto ours, const std::vector<std::string>& tool, double target) {
    writeFile(path, bytes);
    std::size_t textBytes = 0;
    const double oursMs = bestMs(runs, [&] { textBytes = ours(bytes).value_or("").size(); });
    bool ok = true;
    const double toolMs = bestMs(runs, [&] { ok &= runQuiet(tool); });
    if (!ok) {
      std::printf("%s: %s did not run\n", label, tool[0].c_str());
      status = 1;
    } else {
      std::printf("%s (%zu bytes, %zu text bytes): ours %.2f ms, %s %.2f ms, ratio %.2f "
                  "(target <= %.1f)\n",
                  label, bytes.size(), textBytes, oursMs, tool[0].c_str(), toolMs,
                  oursMs / toolMs, target);
    }
    std::remove(path.c_str());
    return textBytes;
  };

  const std::string pdfPath = dir + "/bench.pdf";
  compare("pdf", makePdf(40, 60), pdfPath, &pdfText, {"pdftotext", pdfPath, "-"}, 1.5);
  const std::string bookPath = dir + "/bench.xlsx";
  const std::size_t bookText =
      compare("xlsx", makeWorkbook(9000, 4000), bookPath, &xlsxText,
              {"unzip", "-p", bookPath, "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"}, 3.0);
  if (bookText > kSheetBudget) std::printf("xlsx: text passed the budget; shrink the workbook\n");

  rmdir(folder);
  return status;
}
