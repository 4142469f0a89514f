// Placeholder entry point; replaced by the engine's real entry point.
int main() { return 2; }
