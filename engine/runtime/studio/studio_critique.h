// studio_critique.h: the edit filters of the studio critique
// (`Deliberator::studio_critique`, studio_critique.cpp).
//
// An edit read back from a critic is dropped as short when its trimmed find
// has at most 2 bytes or is not in the document at or after its chosen
// position, as the same when find equals replace, and as a duplicate when an
// earlier suggestion has the same find and either the same replacement or the
// same critic. A replacement that only says "delete" is a deletion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvo::runtime {

// True when a trimmed replacement is one of the deletion markers, ASCII
// letters compared in lower case: "" (two double quotes), (empty), [empty],
// <empty>, (usuń), [usuń], (delete), [delete], <delete>.
bool deletion_marker(std::string_view replace);

// How many occurrences of `find` in `document` begin before `pos`,
// overlapping ones counted: the `occurrence` of an edit found at `pos`.
std::int32_t occurrences_before(std::string_view document, std::string_view find,
                                std::size_t pos);

}  // namespace kelvo::runtime
