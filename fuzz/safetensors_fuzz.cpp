// safetensors_fuzz.cpp: the safetensors header reader.
//
// Input: the bytes of one weights file, written as the only "*.safetensors"
// file of a scratch folder and opened as a model folder.
// Properties:
//  - opening fails only with std::runtime_error;
//  - after a successful open every tensor lies inside its file and its first
//    and last bytes can be read (a tensor past the end would fault here);
//  - find agrees with the index.
#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/base/safetensors.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string folder = [] {
    std::string f = fuzz::scratch_dir() + "/weights";
    ::mkdir(f.c_str(), 0700);
    return f;
  }();
  fuzz::write_file(folder + "/model.safetensors", fuzz::as_text(data, size));

  SafeTensors st;
  try {
    st.open(folder);
  } catch (const std::runtime_error&) {
    return 0;
  }
  FUZZ_CHECK(st.files().size() == 1);
  const MappedFile& file = st.files()[0];
  FUZZ_CHECK(file.size == size);
  unsigned sum = 0;
  for (const auto& [name, t] : st.tensors()) {
    FUZZ_CHECK(t.name == name);
    FUZZ_CHECK(t.file == 0);
    FUZZ_CHECK(t.offset >= 8 && t.offset <= file.size && t.nbytes <= file.size - t.offset);
    FUZZ_CHECK(st.find(name) == &t);
    if (t.nbytes > 0) {
      const std::uint8_t* bytes = st.data(t);
      sum += bytes[0] + bytes[t.nbytes - 1];
    }
  }
  volatile unsigned keep = sum;
  (void)keep;
  return 0;
}
