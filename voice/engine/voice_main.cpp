// voice_main.cpp: kelvo-voice, the voice process (voice_process.h).
#include "voice/engine/voice_process.h"

int main(int argc, char** argv) { return kelvo::voice::run_voice_process(argc, argv, {}); }
