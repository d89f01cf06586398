// The fixed errors of the chat operations. Callers compare them by identity
// and show their text.
#pragma once

#include "base/error.h"

namespace vlm::chat {

inline const Error ErrNotMember = Error::New("not a member of private room");
inline const Error ErrInvalidSignature = Error::New("invalid message signature");
inline const Error ErrDMsDisabled = Error::New("user has disabled direct messages");
inline const Error ErrBlocked = Error::New("you are blocked by this user");
inline const Error ErrRoomNotFound = Error::New("room not found");
inline const Error ErrMessageNotFound = Error::New("message not found");
inline const Error ErrConversationNotFound = Error::New("conversation not found");
// Editing or deleting a message someone else sent.
inline const Error ErrNotMessageOwner = Error::New("not message owner");

}  // namespace vlm::chat
