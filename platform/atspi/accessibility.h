// accessibility.h: other applications' accessible objects, read the way the
// screen services ask for them: elements with named attributes.
//
//   Element app = application_element(pid);          // null reads fail
//   set_messaging_timeout(app, 0.25);
//   AttributeValue windows = copy_attribute(app, "AXWindows");
//   std::vector<AttributeValue> v = copy_attributes(window, {"AXRole", "AXTitle"});
//   std::vector<Element> kids = copy_children(window, 500);
//
// The screen services were written for an accessibility interface that
// names attributes ("AXRole", "AXTitle" ...) and role values ("AXButton",
// "AXScrollArea" ...). This layer answers those names from AT-SPI:
//
//   attribute            from AT-SPI                                       kind
//   AXRole               the role, through the role table below            text
//   AXSubrole            AXSecureTextField (password text), AXToggle       text (error when none)
//                        (toggle button), AXTabButton (page tab),
//                        AXDialog (dialog, file chooser),
//                        AXApplicationAlertDialog (alert)
//   AXTitle              the name, when not empty                          text
//   AXDescription        the description, when not empty                   text
//   AXValue              check box, radio button, toggle: 1 or 0 by the    number / text
//                        checked state; else the Value interface's current
//                        value; else the Text interface's whole text
//   AXHelp               never (AT-SPI has no help text)                   error
//   AXPlaceholderValue   the object attribute "placeholder-text"           text
//   AXPosition, AXSize   the Component interface's extents on the screen   point / size
//   AXEnabled            the sensitive or enabled state                    boolean
//   AXFocused            the focused state                                 boolean
//   AXChildren           the children (as copy_children)                   elements
//   AXParent             the parent                                        element
//   AXWindows            an application's children of window roles         elements
//                        (frame, dialog, window, alert, file chooser)
//   AXFocusedWindow      of those, the first with the active state         element
//   AXMainWindow         of those, the first frame                         element
//   AXDocument, AXURL    the Document interface's "DocURL" (else "URI")    text / url
//
// Any other name, a missing interface or a failed call gives an error value.
// A state set that comes back empty (no state at all, not even "visible")
// counts as unreadable.
//
// Roles (AT-SPI to the names the services use): push button AXButton; check
// box, toggle button, check menu item... see role_name() in accessibility.cpp;
// roles without an entry become "AX" and their AT-SPI name in camel case
// ("tree item" gives "AXTreeItem").
//
// Threads: every call may come from any thread; the calls queue on the one
// libatspi thread (worker.h). An Element is a counted reference; copies share
// it, and the last one releases the object on that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::platform::atspi {

namespace internal {
struct Ref;
struct Access;
}  // namespace internal

// A counted reference to one accessible object, or null.
class Element {
 public:
  Element() = default;
  explicit operator bool() const { return ref_ != nullptr; }
  // The same accessible object (not only an equal one).
  bool same(const Element& other) const;

 private:
  friend struct internal::Access;
  std::shared_ptr<internal::Ref> ref_;
};

struct AttributeValue {
  enum class Kind { kError, kText, kNumber, kBoolean, kPoint, kSize, kUrl, kElement, kElements };
  Kind kind = Kind::kError;
  std::string text;       // kText, kUrl
  double number = 0;      // kNumber
  bool boolean = false;   // kBoolean
  double x = 0, y = 0;    // kPoint (x, y); kSize (width, height)
  Element element;        // kElement
  std::vector<Element> elements;  // kElements
};

// The application whose process is `pid`, as the registry lists it; null
// when no registered application has that process.
Element application_element(std::int64_t pid);

// The timeout of every call on `element` and on the elements read from it
// from now on (children, windows, parents); 0 or less keeps the default.
void set_messaging_timeout(Element& element, double seconds);

// The named attributes in one job, one value per name (errors included).
// A null element gives errors.
std::vector<AttributeValue> copy_attributes(const Element& element, const std::vector<std::string_view>& names);
AttributeValue copy_attribute(const Element& element, std::string_view name);

// The first `max` children (fewer when it has fewer), in one call where the
// application offers it (the Collection interface); empty when they cannot be
// read. A child that cannot be read is left out.
std::vector<Element> copy_children(const Element& element, std::size_t max);

// Performs the element's press: the first of its actions named "click",
// "press" or "activate" (any case). False when it has none, or the action
// fails or cannot be called.
bool perform_press(const Element& element);

// Asks for the keyboard focus for the element (the Component interface).
// False when it has no such interface or the call fails.
bool grab_focus(const Element& element);

// Selects the characters [start, end) of the element's text (the Text
// interface; offsets count characters). False when it has no text or the
// selection cannot be set.
bool select_text(const Element& element, int start, int end);

}  // namespace kelvo::platform::atspi
