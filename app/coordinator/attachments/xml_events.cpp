// xml_events.cpp: the expat parser set up with nothing external and no
// entity declarations, feeding one XmlEvents.
#include "app/coordinator/attachments/xml_events.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace kelvo::app::AttachedFiles {
namespace {

std::string_view localName(const XML_Char* name) {
  const std::string_view n(name);
  const std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

}  // namespace

struct XmlEventsAccess {
  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    static_cast<XmlEvents*>(self)->start(localName(name), XmlEvents::Attributes(attrs));
  }
  static void XMLCALL onEnd(void* self, const XML_Char* name) {
    static_cast<XmlEvents*>(self)->end(localName(name));
  }
  static void XMLCALL onCharacters(void* self, const XML_Char* s, int length) {
    if (length > 0) static_cast<XmlEvents*>(self)->characters({s, static_cast<std::size_t>(length)});
  }
  // An entity declared by the document itself: stop here, so no expansion of
  // it can multiply the text.
  static void XMLCALL onEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
    static_cast<XmlEvents*>(self)->stop();
  }
  // Never load anything an entity points at.
  static int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*,
                                      const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
  }
};

const char* XmlEvents::Attributes::find(std::string_view name) const {
  for (const char** p = pairs_; p && p[0]; p += 2) {
    if (name == p[0]) return p[1];
  }
  return nullptr;
}

void XmlEvents::stop() {
  if (parser_) XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

bool XmlEvents::parse(std::string_view bytes) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) return false;
  parser_ = p;
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, &XmlEventsAccess::onStart, &XmlEventsAccess::onEnd);
  XML_SetCharacterDataHandler(p, &XmlEventsAccess::onCharacters);
  XML_SetEntityDeclHandler(p, &XmlEventsAccess::onEntityDecl);
  XML_SetExternalEntityRefHandler(p, &XmlEventsAccess::onExternalEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  // Feed in pieces that fit expat's int length; stop at the first error or
  // when an event asked to stop (expat then reports an error too).
  constexpr std::size_t kPiece = 1 << 24;
  std::size_t at = 0;
  bool whole = false;
  for (;;) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    const bool last = at + n == bytes.size();
    if (XML_Parse(p, bytes.data() + at, static_cast<int>(n), last) != XML_STATUS_OK) break;
    at += n;
    if (last) {
      whole = true;
      break;
    }
    XML_ParsingStatus status;
    XML_GetParsingStatus(p, &status);
    if (status.parsing == XML_FINISHED) break;
  }
  parser_ = nullptr;
  XML_ParserFree(p);
  return whole;
}

}  // namespace kelvo::app::AttachedFiles
