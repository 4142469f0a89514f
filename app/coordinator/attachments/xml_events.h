// xml_events.h: event-driven XML reading over expat, as the attachment
// readers use it.
//
//   struct Titles : XmlEvents {
//     void start(std::string_view name, const Attributes& attrs) override { ... }
//   } titles;
//   titles.parse(xmlBytes);   // whatever was collected before an error is kept
//
// - No namespace processing: `name` is the element's local part, the text
//   after its last ":" (w:t and t are both "t"); attributes are looked up by
//   their names as they stand ("t", "r", "w:val").
// - Nothing outside the bytes is ever read: external entities are never
//   loaded, parameter entities are never parsed, and a document that declares
//   an entity of its own (the shape of the "billion laughs" expansion) stops
//   at the declaration.
// - `stop` (from inside an event) ends the parse after the current event.
// - `parse` is true when the whole document was read, well-formed and not
//   stopped; the readers of zipped documents ignore it and keep what they
//   collected.
//
// One object serves one parse; thread-compatible.
#pragma once

#include <string_view>

namespace kelvo::app::AttachedFiles {

class XmlEvents {
 public:
  // The attributes of a start tag: expat's name/value pairs.
  class Attributes {
   public:
    explicit Attributes(const char** pairs) : pairs_(pairs) {}
    // The value of the attribute named exactly `name`, or null.
    const char* find(std::string_view name) const;

   private:
    const char** pairs_;
  };

  virtual ~XmlEvents() = default;

  bool parse(std::string_view bytes);

 protected:
  virtual void start(std::string_view /*name*/, const Attributes& /*attrs*/) {}
  virtual void end(std::string_view /*name*/) {}
  virtual void characters(std::string_view /*text*/) {}

  // Asks the parser to stop after the current event.
  void stop();

 private:
  friend struct XmlEventsAccess;
  void* parser_ = nullptr;
};

}  // namespace kelvo::app::AttachedFiles
