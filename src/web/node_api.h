// The narrow view of the node that the web routes need. The web layer never
// includes node headers: the node hands the server an implementation of this
// interface, and tests hand it a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vlm::chat {
class ChatManager;
struct Message;
}  // namespace vlm::chat

namespace vlm::web {

struct PeerSummary {
  std::string id;
  Time last_seen;
};

// Absent (nullptr) when the node runs without an updater.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual Result<std::string> GetLatestVersion() = 0;  // release tag
  virtual Status CheckAndUpdate() = 0;                 // blocks until done
};

// Every method may be called from several request tasks at once.
class NodeApi {
 public:
  virtual ~NodeApi() = default;
  virtual std::string NodeID() const = 0;
  virtual std::vector<PeerSummary> Peers() const = 0;  // copy of the live connections
  virtual size_t RelayCount() const = 0;
  virtual size_t ListingCount() const = 0;             // 0 until the marketplace exists
  virtual size_t ActiveListingCount() const = 0;
  virtual size_t ActiveCategoryCount() const = 0;
  virtual size_t DomainCount() const = 0;              // 0 until naming exists
  virtual UpdateService* Updater() = 0;                // nullptr = no updater

  // ---- chat ----
  virtual chat::ChatManager& Chat() = 0;
  // Floods a new gossip envelope to every connection; the number of peers it was written to.
  virtual int BroadcastGossip(uint8_t msgType, std::string payload) = 0;
  // End-to-end delivery of a direct message; the error says it was not delivered.
  virtual Status SendE2EEncryptedDM(const std::string& recipientID, const chat::Message& message) = 0;
};

}  // namespace vlm::web
