// pdf_text.cpp: pages of a poppler document, joined by form feeds.
#include "app/coordinator/attachments/pdf_text.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>

#include "app/coordinator/attachments/text_rules.h"

namespace kelvo::app::AttachedFiles {
namespace {

void quiet(const std::string&, void*) {}

}  // namespace

std::optional<std::string> pdfText(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  poppler::set_debug_error_function(&quiet, nullptr);
  // poppler reads the bytes in place; they outlive the document.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc || doc->is_locked()) return std::nullopt;
  std::string text;
  std::size_t units = 0;
  const int pages = doc->pages();
  for (int i = 0; i < pages && units <= kPdfPageBudget; ++i) {
    std::string page;
    if (std::unique_ptr<poppler::page> p(doc->create_page(i)); p) {
      const poppler::ustring u =
          p->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout);
      const poppler::byte_array utf8 = u.to_utf8();
      page.assign(utf8.begin(), utf8.end());
      // poppler ends a page's text with a form feed of its own; pages are
      // joined by one form feed below.
      if (!page.empty() && page.back() == '\f') page.pop_back();
    }
    if (i) text += '\f';
    text += page;
    units += utf16Length(page);
  }
  if (isBlank(text)) return std::nullopt;
  return text;
}

}  // namespace kelvo::app::AttachedFiles
