// pronunciation_table.cpp: the built-in pronunciation table (UTF-8 text,
// read by table_rules). Tabs separate the word from what is said.
#include "voice/speech/text/phonemiser.h"

namespace kelvo::phonemes {

// The raw string keeps tabs and line ends exactly as typed, so an editor that turns a tab into
// spaces changes the data, not just the layout. The text starts with the first "#" line and ends
// with the line end after the last row; the TABLE delimiter lets quotes and parentheses stand
// unescaped. A replacement may leave digits for the number rules: BM25 becomes "B M 25", which
// spell_numbers turns into "B M twenty-five". The view points into the literal, which lives as
// long as the program.
const std::string_view kPronunciationTable = R"TABLE(# Pronunciations of technical and brand words, applied to the raw text
# before numbers are spelled out. Each line: the word, a tab, what is said:
# replacement words, or phonemes between slashes (Misaki's US phoneme set).
# A word with a capital matches only as written; an all-lower-case one in any case.

# Model files, runtimes and serving
GGUF	G G U F
GGML	G G M L
vLLM	V L L M
LLM	L L M
LLMs	/ˈɛl ˈɛl ˈɛmz/
LLMOps	L L M ops
MLOps	M L ops
LoRA	/lˈɔɹə/
LoRAs	/lˈɔɹəz/
QLoRA	/kjˈu lˈɔɹə/
llama.cpp	llama C P P
Ollama	/Olˈɑmə/
ONNX	/ˈɑnᵻks/
CUDA	/kˈudə/
ROCm	rock M
DirectML	direct M L
DirectX	direct X
Vulkan	/vˈʌlkən/
TensorRT	tensor R T
PyTorch	pie torch
NVIDIA	/ɛnvˈɪdiə/
Ryzen	/ɹˈIzən/
GPUs	/ʤˈi pˈi jˈuz/
CPUs	/sˈi pˈi jˈuz/
APIs	/ˈA pˈi ˈIz/

# Models and providers
Qwen	/ʧwˈɛn/
Gemma	/ʤˈɛmə/
Mistral	/mˈɪstɹəl/
DeepSeek	deep seek
Kokoro	/kˈOkəɹO/
Claude	/klˈɔd/
Anthropic	/ænθɹˈɑpɪk/
OpenAI	open AI
ChatGPT	chat G P T
OpenRouter	open router
LiteLLM	lite L L M
Langfuse	/lˈæŋfjuz/
LangChain	lang chain
LlamaIndex	llama index

# Observability, data and tools
MLflow	M L flow
Databricks	data bricks
BigQuery	big query
Datadog	data dog
Grafana	/ɡɹəfˈɑnə/
Parquet	/pɑɹkˈA/
SQL	sequel
NoSQL	no sequel
JSON	/ʤˈAsən/
JSONL	/ʤˈAsən ˈɛl/
YAML	/jˈæməl/
RAG	rag
SaaS	sass
FAISS	/fˈIs/
pgvector	P G vector
BM25	B M 25
Kubernetes	/kˌubəɹnˈɛtiz/
GitHub	git hub
GitLab	git lab
macOS	mac O S
iOS	eye O S
OAuth	/ˈO ˈɔθ/
SAML	/sˈæməl/
WorkOS	work O S
tok/s	tokens per second
)TABLE";

}  // namespace kelvo::phonemes
