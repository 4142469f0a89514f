// helper_main.cpp: tevora-macos-helper, with this platform's speech package
// and on-device model (both absent here, answering their unavailable paths).
#include "macos-helper/request_loop.h"

int main() {
  kelvo::helper::serve(kelvo::helper::speech::unavailable_speech_package(),
                       kelvo::helper::ondevice::unavailable_language_model());
}
