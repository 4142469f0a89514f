// accessibility.cpp: named attributes over libatspi, read on its thread.
#include "platform/atspi/accessibility.h"

#include <atspi/atspi.h>

#include <cctype>
#include <string>
#include <optional>

#include "platform/atspi/registry.h"
#include "platform/atspi/worker.h"

namespace kelvo::platform::atspi {
namespace internal {

// One reference to an accessible object; released on the libatspi thread.
struct Ref {
  AtspiAccessible* object = nullptr;
  int timeout_ms = kMethodTimeoutMs;
  ~Ref() {
    // The pointer is copied to a local because the posted job may run after this Ref is gone;
    // capturing `this` would leave it dangling.
    AtspiAccessible* o = object;
    if (o != nullptr) Worker::instance().post([o] { g_object_unref(o); });
  }
};

// Gives the free functions and Reader a way to an element's Ref. Each wrap() of a non-null object
// makes a new Ref, so two elements can stand for one object with separate references and timeouts.
struct Access {
  static const std::shared_ptr<Ref>& ref(const Element& e) { return e.ref_; }
  // Takes over a new reference (null stays null).
  static Element wrap(AtspiAccessible* object, int timeout_ms) {
    Element e;
    if (object == nullptr) return e;
    e.ref_ = std::make_shared<Ref>();
    e.ref_->object = object;
    e.ref_->timeout_ms = timeout_ms;
    return e;
  }
};

}  // namespace internal

using internal::Access;
using internal::Worker;
using Kind = AttributeValue::Kind;

namespace {

// The same five roles that role_name() turns into "AXWindow"; keep the two lists in step, or
// windows() and AXRole will disagree.
bool is_window_role(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_WINDOW ||
         role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

// "tree item" -> "AXTreeItem".
std::string camel_role(AtspiRole role) {
  std::string out = "AX";
  gchar* name = atspi_role_get_name(role);
  bool upper = true;
  for (const char* c = name ? name : ""; *c; ++c) {
    if (*c == ' ' || *c == '-' || *c == '_') {
      upper = true;
    } else {
      out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c);
      upper = false;
    }
  }
  g_free(name);
  // Nothing after the prefix means the role had no name, or one made of separators alone.
  return out == "AX" ? "AXUnknown" : out;
}

// Several toolkit roles fall together under one name, and AXSubrole tells some of them apart
// again, such as a password field from a plain one. `multi_line` matters for text and entry roles
// alone; roles not listed get a name built by camel_role().
std::string role_name(AtspiRole role, bool multi_line) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "AXButton";
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_PAGE_TAB: return "AXRadioButton";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return "AXMenuItem";
    case ATSPI_ROLE_MENU: return "AXMenu";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY: return multi_line ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_PASSWORD_TEXT: return "AXTextField";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION: return "AXStaticText";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_SLIDER: return "AXSlider";
    case ATSPI_ROLE_SPIN_BUTTON: return "AXIncrementor";
    case ATSPI_ROLE_COMBO_BOX: return "AXPopUpButton";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_STATUS_BAR:
    case ATSPI_ROLE_DRAWING_AREA:
    case ATSPI_ROLE_CANVAS: return "AXGroup";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER: return "AXWindow";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return "AXList";
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TABLE_ROW: return "AXRow";
    case ATSPI_ROLE_TABLE: return "AXTable";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE: return "AXOutline";
    case ATSPI_ROLE_TABLE_CELL: return "AXCell";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return "AXImage";
    case ATSPI_ROLE_PROGRESS_BAR: return "AXProgressIndicator";
    case ATSPI_ROLE_LEVEL_BAR: return "AXLevelIndicator";
    case ATSPI_ROLE_SPLIT_PANE: return "AXSplitGroup";
    case ATSPI_ROLE_SEPARATOR: return "AXSplitter";
    case ATSPI_ROLE_DOCUMENT_WEB: return "AXWebArea";
    case ATSPI_ROLE_HEADING: return "AXHeading";
    case ATSPI_ROLE_COLOR_CHOOSER: return "AXColorWell";
    case ATSPI_ROLE_DATE_EDITOR: return "AXDateField";
    case ATSPI_ROLE_INVALID:
    case ATSPI_ROLE_UNKNOWN: return "AXUnknown";
    default: return camel_role(role);
  }
}

AttributeValue text_value(std::string s, Kind kind = Kind::kText) {
  AttributeValue v;
  v.kind = kind;
  v.text = std::move(s);
  return v;
}

AttributeValue boolean_value(bool b) {
  AttributeValue v;
  v.kind = Kind::kBoolean;
  v.boolean = b;
  return v;
}

AttributeValue number_value(double x) {
  AttributeValue v;
  v.kind = Kind::kNumber;
  v.number = x;
  return v;
}

// Takes over a GLib string; error when null or (with `non_empty`) empty.
AttributeValue owned_text(gchar* s, GError* error, bool non_empty, Kind kind = Kind::kText) {
  // A default value stands for "could not be read"; document() relies on its kind being kError.
  AttributeValue v;
  // The text is copied before the GLib string is freed. The error is just looked at here: clearing
  // it stays with the caller.
  if (error == nullptr && s != nullptr && (!non_empty || *s != '\0')) v = text_value(s, kind);
  g_free(s);
  return v;
}

// A match rule every object meets: no states, attributes, roles or
// interfaces asked for, each "all of them". Made once, on the worker thread.
AtspiMatchRule* every_child() {
  static AtspiMatchRule* rule = [] {
    AtspiStateSet* none = atspi_state_set_new(nullptr);
    AtspiMatchRule* r = atspi_match_rule_new(none, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                             nullptr, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                             FALSE);
    // The rule holds its own reference to the state set, so the local one can go.
    g_object_unref(none);
    return r;
  }();
  return rule;
}

// One object's reads within one job: role, states, interfaces and extents
// are asked for once and kept for the other attributes of the same job.
class Reader {
 public:
  // Borrows the object without taking a reference: the caller's Ref must outlive the Reader.
  Reader(AtspiAccessible* object, int timeout_ms) : o_(object), timeout_ms_(timeout_ms) {}
  ~Reader() {
    if (states_) g_object_unref(states_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Answers one attribute by name; an unknown name, a null object or a failed read gives a default
  // value. It calls libatspi directly, so it has to run inside a worker job.
  AttributeValue read(std::string_view name) {
    if (o_ == nullptr) return {};
    if (name == "AXRole") {
      auto r = role();
      if (!r) return {};
      return text_value(role_name(*r, has_state(ATSPI_STATE_MULTI_LINE)));
    }
    if (name == "AXSubrole") {
      auto r = role();
      // An unreadable role is an empty optional, which equals none of these, so it ends in the
      // default value below.
      if (r == ATSPI_ROLE_PASSWORD_TEXT) return text_value("AXSecureTextField");
      if (r == ATSPI_ROLE_TOGGLE_BUTTON) return text_value("AXToggle");
      if (r == ATSPI_ROLE_PAGE_TAB) return text_value("AXTabButton");
      if (r == ATSPI_ROLE_DIALOG || r == ATSPI_ROLE_FILE_CHOOSER) return text_value("AXDialog");
      if (r == ATSPI_ROLE_ALERT) return text_value("AXApplicationAlertDialog");
      return {};
    }
    if (name == "AXTitle" || name == "AXDescription") {
      GError* error = nullptr;
      gchar* s = name == "AXTitle" ? atspi_accessible_get_name(o_, &error)
                                   : atspi_accessible_get_description(o_, &error);
      // An empty name or description counts as unreadable, unlike an empty text in value().
      AttributeValue v = owned_text(s, error, true);
      g_clear_error(&error);
      return v;
    }
    if (name == "AXValue") return value();
    if (name == "AXPlaceholderValue") return placeholder();
    if (name == "AXPosition" || name == "AXSize") {
      const AtspiRect* r = extents();
      if (r == nullptr) return {};
      AttributeValue v;
      v.kind = name == "AXPosition" ? Kind::kPoint : Kind::kSize;
      // x and y carry either pair: a rectangle at (10, 20) of 300 by 40 gives (10, 20) for
      // AXPosition and (300, 40) for AXSize.
      v.x = name == "AXPosition" ? r->x : r->width;
      v.y = name == "AXPosition" ? r->y : r->height;
      return v;
    }
    if (name == "AXEnabled") {
      // Checked first because has_state() is also false when the states cannot be read, which
      // would pass for a disabled object.
      if (!states_readable()) return {};
      // Either state is enough to count as enabled.
      return boolean_value(has_state(ATSPI_STATE_SENSITIVE) || has_state(ATSPI_STATE_ENABLED));
    }
    if (name == "AXFocused") {
      if (!states_readable()) return {};
      return boolean_value(has_state(ATSPI_STATE_FOCUSED));
    }
    if (name == "AXChildren") {
      AttributeValue v;
      // SIZE_MAX asks for all children, within the cap children() sets on a Collection call.
      if (!children(SIZE_MAX, v.elements)) return {};
      v.kind = Kind::kElements;
      return v;
    }
    if (name == "AXParent") {
      GError* error = nullptr;
      AtspiAccessible* parent = atspi_accessible_get_parent(o_, &error);
      if (error != nullptr) {
        g_error_free(error);
        // Even with an error set, a returned object is a reference that has to be released.
        if (parent) g_object_unref(parent);
        return {};
      }
      AttributeValue v;
      v.element = Access::wrap(parent, timeout_ms_);
      // An object without a parent yields an empty element and keeps the default kind, so callers
      // see the same result as for a failed read.
      if (v.element) v.kind = Kind::kElement;
      return v;
    }
    if (name == "AXWindows" || name == "AXFocusedWindow" || name == "AXMainWindow") return windows(name);
    if (name == "AXDocument") return document(Kind::kText);
    if (name == "AXURL") return document(Kind::kUrl);
    return {};
  }

  // The first `max` children; false when they cannot be read. One call to
  // the application through its Collection interface (every child matches
  // an empty rule, in the tree's order, without descending), else a call per
  // child.
  bool children(std::size_t max, std::vector<Element>& out) {
    GError* error = nullptr;
    if (has_interface("Collection")) {
      AtspiCollection* collection = atspi_accessible_get_collection_iface(o_);
      if (collection != nullptr) {
        // The call takes a gint, which cannot hold SIZE_MAX, so one request is capped at 65536
        // matches.
        const gint count = max > 65536 ? 65536 : static_cast<gint>(max);
        GArray* found = atspi_collection_get_matches(collection, every_child(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                     count, FALSE, &error);
        g_object_unref(collection);
        if (error == nullptr && found != nullptr) {
          for (guint i = 0; i < found->len; ++i) {
            AtspiAccessible* child = g_array_index(found, AtspiAccessible*, i);
            // Keeps `out` within `max` whatever number the application sends back. Each array item
            // is an owned reference: either an element takes it over or it is released here.
            if (out.size() < max) {
              if (Element e = Access::wrap(child, timeout_ms_)) out.push_back(std::move(e));
            } else if (child) {
              g_object_unref(child);
            }
          }
          // Frees the array's storage but not the objects, which the elements hold by now.
          g_array_free(found, TRUE);
          return true;
        }
        // A failed Collection call is not final: the error is cleared, since the next libatspi
        // call needs a null GError, and the children are then fetched one at a time.
        g_clear_error(&error);
        if (found) g_array_free(found, TRUE);
      }
    }
    const gint count = atspi_accessible_get_child_count(o_, &error);
    if (error != nullptr || count < 0) {
      g_clear_error(&error);
      return false;
    }
    // With 40 children and a `max` of 10, ten calls are made.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), max);
    for (std::size_t i = 0; i < n; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(o_, static_cast<gint>(i), &error);
      if (error != nullptr) {
        g_clear_error(&error);
        if (child) g_object_unref(child);
        // A child that fails is skipped and the rest are still read, so the result can be shorter
        // than n and a position in `out` need not be the child's index.
        continue;
      }
      if (Element e = Access::wrap(child, timeout_ms_)) out.push_back(std::move(e));
    }
    return true;
  }

 private:
  std::optional<AtspiRole> role() {
    if (!role_read_) {
      // Set before the call, so a failed read is remembered too and not repeated for the job's
      // other attributes.
      role_read_ = true;
      GError* error = nullptr;
      const AtspiRole r = atspi_accessible_get_role(o_, &error);
      if (error == nullptr) role_ = r;
      g_clear_error(&error);
    }
    return role_;
  }

  bool states_readable() {
    if (!states_read_) {
      states_read_ = true;
      states_ = atspi_accessible_get_state_set(o_);
      if (states_ != nullptr) {
        // The set is listed just to see whether it holds anything. An empty one is treated as
        // unreadable and dropped, so the attributes report a failed read instead of a false state.
        GArray* all = atspi_state_set_get_states(states_);
        const bool any = all != nullptr && all->len > 0;
        if (all) g_array_free(all, TRUE);
        if (!any) {
          g_object_unref(states_);
          states_ = nullptr;
        }
      }
    }
    return states_ != nullptr;
  }

  // False means either "not set" or "not readable"; callers that must tell these apart ask
  // states_readable() first.
  bool has_state(AtspiStateType s) { return states_readable() && atspi_state_set_contains(states_, s); }

  bool has_interface(const char* name) {
    if (!interfaces_read_) {
      interfaces_read_ = true;
      GArray* list = atspi_accessible_get_interfaces(o_);
      if (list != nullptr) {
        for (guint i = 0; i < list->len; ++i) {
          const gchar* n = g_array_index(list, gchar*, i);
          std::string_view s = n ? n : "";
          // Keeps the part after the last dot, so "org.a11y.atspi.Text" is stored as "Text"; a
          // name without dots stays whole.
          if (const auto dot = s.rfind('.'); dot != std::string_view::npos) s.remove_prefix(dot + 1);
          interfaces_.emplace_back(s);
          // `s` looks into this string, so it is freed after emplace_back() has made its copy.
          g_free(g_array_index(list, gchar*, i));
        }
        g_array_free(list, TRUE);
      }
    }
    for (const std::string& i : interfaces_) {
      if (i == name) return true;
    }
    return false;
  }

  // Null when the object has no Component interface or the call failed. The pointer leads to a
  // member, so it is good for the Reader's lifetime only.
  const AtspiRect* extents() {
    if (!extents_read_) {
      extents_read_ = true;
      if (has_interface("Component")) {
        AtspiComponent* c = atspi_accessible_get_component_iface(o_);
        if (c != nullptr) {
          GError* error = nullptr;
          // Screen coordinates, not relative to the window or the parent.
          AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &error);
          if (r != nullptr && error == nullptr) {
            extents_ = *r;
            have_extents_ = true;
          }
          g_clear_error(&error);
          if (r) g_free(r);
          g_object_unref(c);
        }
      }
    }
    return have_extents_ ? &extents_ : nullptr;
  }

  // The order decides the answer: the two-state roles give 1 or 0 from their checked state, then
  // the Value interface gives a number, then Text gives a string. An object with both interfaces
  // therefore answers with its number.
  AttributeValue value() {
    const auto r = role();
    if (r == ATSPI_ROLE_CHECK_BOX || r == ATSPI_ROLE_TOGGLE_BUTTON || r == ATSPI_ROLE_RADIO_BUTTON) {
      if (!states_readable()) return {};
      return number_value(has_state(ATSPI_STATE_CHECKED) ? 1 : 0);
    }
    if (has_interface("Value")) {
      AtspiValue* iface = atspi_accessible_get_value_iface(o_);
      if (iface != nullptr) {
        GError* error = nullptr;
        const gdouble x = atspi_value_get_current_value(iface, &error);
        g_object_unref(iface);
        if (error == nullptr) return number_value(x);
        g_error_free(error);
        // A Value interface that fails ends the search; Text is not tried in its place.
        return {};
      }
    }
    if (has_interface("Text")) {
      AtspiText* iface = atspi_accessible_get_text_iface(o_);
      if (iface != nullptr) {
        GError* error = nullptr;
        // From 0 to -1 is the whole text. An empty string is a proper value here, so an empty
        // field differs from an unreadable one.
        gchar* s = atspi_text_get_text(iface, 0, -1, &error);
        g_object_unref(iface);
        AttributeValue v = owned_text(s, error, false);
        g_clear_error(&error);
        return v;
      }
    }
    return {};
  }

  AttributeValue placeholder() {
    GError* error = nullptr;
    GHashTable* attributes = atspi_accessible_get_attributes(o_, &error);
    AttributeValue v;
    if (error == nullptr && attributes != nullptr) {
      // The table owns the string it hands out, so text_value() copies it before the table is
      // released.
      const auto* s = static_cast<const gchar*>(g_hash_table_lookup(attributes, "placeholder-text"));
      if (s != nullptr && *s != '\0') v = text_value(s);
    }
    g_clear_error(&error);
    if (attributes) g_hash_table_unref(attributes);
    return v;
  }

  // Looks at direct children alone and keeps those with a window role. AXWindows collects them
  // all, while the other two names stop at the first match in child order: the active window, or
  // the first plain frame.
  AttributeValue windows(std::string_view which) {
    std::vector<Element> all;
    if (!children(SIZE_MAX, all)) return {};
    AttributeValue v;
    v.kind = Kind::kElements;
    for (Element& e : all) {
      // A separate Reader per child, because the cached role and states belong to one object. It
      // borrows the object, which the element keeps alive.
      Reader child(Access::ref(e)->object, timeout_ms_);
      const auto r = child.role();
      if (!r || !is_window_role(*r)) continue;
      if (which == "AXWindows") {
        v.elements.push_back(std::move(e));
      } else if ((which == "AXFocusedWindow" && child.has_state(ATSPI_STATE_ACTIVE)) ||
                 (which == "AXMainWindow" && *r == ATSPI_ROLE_FRAME)) {
        AttributeValue one;
        one.kind = Kind::kElement;
        one.element = std::move(e);
        return one;
      }
    }
    // No focused or main window gives a default value, while AXWindows without matches gives an
    // empty list, which counts as a successful read.
    if (which != "AXWindows") return {};
    return v;
  }

  AttributeValue document(Kind kind) {
    if (!has_interface("Document")) return {};
    AtspiDocument* doc = atspi_accessible_get_document_iface(o_);
    if (doc == nullptr) return {};
    AttributeValue v;
    // "DocURL" is tried first and "URI" after it. A missing or empty attribute leaves kError and
    // moves on to the next key; the error starts as null in each round.
    for (const char* key : {"DocURL", "URI"}) {
      GError* error = nullptr;
      gchar* s = atspi_document_get_document_attribute_value(doc, const_cast<gchar*>(key), &error);
      v = owned_text(s, error, true, kind);
      g_clear_error(&error);
      if (v.kind != Kind::kError) break;
    }
    g_object_unref(doc);
    return v;
  }

  AtspiAccessible* o_;
  int timeout_ms_;
  // These record that a read was tried, not that it worked, so a failure is cached like a result.
  bool role_read_ = false, states_read_ = false, interfaces_read_ = false, extents_read_ = false;
  std::optional<AtspiRole> role_;
  AtspiStateSet* states_ = nullptr;
  std::vector<std::string> interfaces_;
  bool have_extents_ = false;
  AtspiRect extents_{};
};

int timeout_of(const Element& e) { return e ? Access::ref(e)->timeout_ms : kMethodTimeoutMs; }

}  // namespace

// Compares the underlying objects, not the Refs, so separately fetched elements can be equal. Two
// empty elements are not the same.
bool Element::same(const Element& other) const {
  return ref_ && other.ref_ && ref_->object == other.ref_->object;
}

Element application_element(std::int64_t pid) {
  return Worker::instance().run(kMethodTimeoutMs, [pid] {
    // wrap() takes over the reference that registered_application() returns, and the element
    // starts with the default timeout.
    return Access::wrap(internal::registered_application(pid), kMethodTimeoutMs);
  });
}

void set_messaging_timeout(Element& element, double seconds) {
  // Written as a negation so that NaN is refused along with zero and negative values.
  if (!element || !(seconds > 0)) return;
  const double ms = seconds * 1000;
  // Rounds to the nearest millisecond, 1.2346 s to 1235, and caps at one hour, which also keeps
  // the cast within int. The value sits in the shared Ref; parents, children and windows read
  // afterwards inherit it.
  Access::ref(element)->timeout_ms = ms > 3600e3 ? 3600000 : static_cast<int>(ms + 0.5);
}

std::vector<AttributeValue> copy_attributes(const Element& element, const std::vector<std::string_view>& names) {
  // One default value per name, so results line up with `names` even for an empty element.
  if (!element) return std::vector<AttributeValue>(names.size());
  std::shared_ptr<internal::Ref> ref = Access::ref(element);
  return Worker::instance().run(ref->timeout_ms, [&] {
    // One Reader serves the whole list, so asking for AXRole, AXSubrole and AXValue together reads
    // the role once. Separate calls would ask the application again.
    Reader reader(ref->object, ref->timeout_ms);
    std::vector<AttributeValue> out;
    out.reserve(names.size());
    for (std::string_view n : names) out.push_back(reader.read(n));
    return out;
  });
}

AttributeValue copy_attribute(const Element& element, std::string_view name) {
  // One name in gives one value out, so front() exists.
  return std::move(copy_attributes(element, {name}).front());
}

std::vector<Element> copy_children(const Element& element, std::size_t max) {
  if (!element) return {};
  std::shared_ptr<internal::Ref> ref = Access::ref(element);
  return Worker::instance().run(timeout_of(element), [&] {
    std::vector<Element> out;
    // The return value is dropped: children that cannot be read look the same as none.
    Reader(ref->object, ref->timeout_ms).children(max, out);
    return out;
  });
}

bool perform_press(const Element& element) {
  if (!element) return false;
  std::shared_ptr<internal::Ref> ref = Access::ref(element);
  // The job captures locals by reference, so it must not outlive this call, which returns its
  // result.
  return Worker::instance().run(ref->timeout_ms, [&] {
    AtspiAction* action = atspi_accessible_get_action_iface(ref->object);
    if (action == nullptr) return false;
    GError* error = nullptr;
    const gint count = atspi_action_get_n_actions(action, &error);
    bool done = false;
    // Any error ends the loop, including one from reading an action's name.
    for (gint i = 0; error == nullptr && i < count; ++i) {
      gchar* name = atspi_action_get_action_name(action, i, &error);
      std::string lower = name != nullptr ? name : "";
      g_free(name);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Names are compared in lower case, so "Click" matches. After an error the `continue` leads
      // to the loop condition, which stops.
      if (error != nullptr || (lower != "click" && lower != "press" && lower != "activate")) continue;
      done = atspi_action_do_action(action, i, &error) && error == nullptr;
      // The first matching action is the only one tried, even when it fails.
      break;
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(action);
    return done;
  });
}

bool grab_focus(const Element& element) {
  if (!element) return false;
  std::shared_ptr<internal::Ref> ref = Access::ref(element);
  return Worker::instance().run(ref->timeout_ms, [&] {
    AtspiComponent* component = atspi_accessible_get_component_iface(ref->object);
    if (component == nullptr) return false;
    GError* error = nullptr;
    // Needs both a true result and no error to count as done.
    const bool done = atspi_component_grab_focus(component, &error) && error == nullptr;
    if (error != nullptr) g_error_free(error);
    g_object_unref(component);
    return done;
  });
}

// Offsets go to the application unchanged, and AT-SPI counts them in characters, not bytes.
bool select_text(const Element& element, int start, int end) {
  if (!element) return false;
  std::shared_ptr<internal::Ref> ref = Access::ref(element);
  return Worker::instance().run(ref->timeout_ms, [&] {
    AtspiText* text = atspi_accessible_get_text_iface(ref->object);
    if (text == nullptr) return false;
    GError* error = nullptr;
    // Replace the first selection; a text without one takes a new one.
    bool done = atspi_text_set_selection(text, 0, start, end, &error) && error == nullptr;
    if (!done) {
      // The second call needs a null GError, so the first one's is cleared before the retry; the
      // result then rests on the added selection alone.
      if (error != nullptr) g_clear_error(&error);
      done = atspi_text_add_selection(text, start, end, &error) && error == nullptr;
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(text);
    return done;
  });
}

}  // namespace kelvo::platform::atspi
