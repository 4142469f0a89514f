/* A stand-in library for the sherpa-onnx version check's test: it exports
 * every function the voice process looks up and reports another release.
 * Nothing but the version is ever called. */
const char* SherpaOnnxGetVersionStr(void) { return "1.12.0"; }

#define STUB(name) \
  void name(void) {}
STUB(SherpaOnnxCreateOfflineRecognizer)
STUB(SherpaOnnxDestroyOfflineRecognizer)
STUB(SherpaOnnxCreateOfflineStream)
STUB(SherpaOnnxCreateOfflineStreamWithHotwords)
STUB(SherpaOnnxAcceptWaveformOffline)
STUB(SherpaOnnxDecodeOfflineStream)
STUB(SherpaOnnxGetOfflineStreamResultAsJson)
STUB(SherpaOnnxDestroyOfflineStreamResultJson)
STUB(SherpaOnnxDestroyOfflineStream)
STUB(SherpaOnnxCreateVoiceActivityDetector)
STUB(SherpaOnnxDestroyVoiceActivityDetector)
STUB(SherpaOnnxVoiceActivityDetectorAcceptWaveform)
STUB(SherpaOnnxVoiceActivityDetectorEmpty)
STUB(SherpaOnnxVoiceActivityDetectorDetected)
STUB(SherpaOnnxVoiceActivityDetectorFront)
STUB(SherpaOnnxDestroySpeechSegment)
STUB(SherpaOnnxVoiceActivityDetectorPop)
STUB(SherpaOnnxVoiceActivityDetectorClear)
