// chat_message.h: one message of a conversation as a caller hands it over.
//
// The role is the chat layout's own word ("system", "user", "assistant",
// "tool", "developer"); which roles a prompt template accepts is the
// template's business. The content is UTF-8 text as written by its author.
#pragma once

#include <string>

namespace kelvo {

struct ChatMessage {
  std::string role;
  std::string content;
};

}  // namespace kelvo
