// The registry's static mirror: the log as a tree of plain files that can
// be fetched and verified without the registry's routes, the two
// destinations (sinks) they are written to, a directory or a blob container
// reached with a managed identity, and the Publisher that keeps one
// destination current, writing only what changed since its last pass.
// Sinks keep no state of their own and may be used from any thread; a
// Publisher runs one pass at a time under its own mutex.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/client.h"
#include "registry/fold.h"
#include "registry/state.h"
#include "signer/custody/contracts.h"

namespace korvel::registry::mirror {

// An immutable file that already holds other bytes; wrapped with the path.
inline const Error kErrImmutable = NewError("mirror: an immutable file holds different bytes");

inline constexpr std::string_view kDelegationsPath = "delegations.json";
inline constexpr std::string_view kRolloversPath = "rollovers.json";
inline constexpr std::string_view kCheckpointPath = "checkpoint.json";

// "statements/<hash>.json" and "entries/<gseq>.json".
std::string MirrorStatementPath(std::string_view hash);
std::string MirrorEntryPath(int64_t gseq);

struct MirrorFile {
  std::string Path;
  std::string Body;
  bool Immutable = false;
  bool operator==(const MirrorFile&) const = default;
};

// The files to write from entry `from` on (a negative from counts as 0):
// each entry's statement file then its entry file, then the delegations,
// the rollovers and last the checkpoint of the folded state.
Result<std::vector<MirrorFile>> MirrorFiles(const State& st, int64_t from, const Input& in);

// Ok for a path the mirror layout may hold; "mirror: bad path %q" else.
Status checkPath(std::string_view path);

class Sink {
 public:
  virtual ~Sink() = default;
  // The file's bytes; none, without an error, when there is no such file.
  virtual Result<std::optional<Bytes>> Get(const Context& ctx, std::string_view path) const = 0;
  // Writes the file; an immutable one only when it doesn't exist yet, or
  // when it already holds exactly these bytes (else kErrImmutable).
  virtual Status Put(const Context& ctx, std::string_view path, std::span<const uint8_t> body,
                     bool immutable) const = 0;
};

// The mirror in a local directory: files 0644, folders 0755; an immutable
// put creates its file by a hard link, so it never replaces one.
class DirSink final : public Sink {
 public:
  DirSink() = default;
  explicit DirSink(std::string dir) : Dir(std::move(dir)) {}
  std::string Dir;

  Result<std::optional<Bytes>> Get(const Context& ctx, std::string_view path) const override;
  Status Put(const Context& ctx, std::string_view path, std::span<const uint8_t> body,
             bool immutable) const override;
};

// The mirror in an Azure Blob Storage container, with bearer tokens from
// Token. An immutable put that finds the blob present compares, never
// overwrites. Blobs above 1 MiB are refused when read.
class BlobSink final : public Sink {
 public:
  std::string ContainerURL;
  std::shared_ptr<signer::TokenSource> Token;
  std::shared_ptr<const net::HttpClient> HTTP;  // null: a new client per request, 30 s

  Result<std::optional<Bytes>> Get(const Context& ctx, std::string_view path) const override;
  Status Put(const Context& ctx, std::string_view path, std::span<const uint8_t> body,
             bool immutable) const override;

 private:
  Result<net::Response> send(const Context& ctx, net::ClientRequest req, size_t limit) const;
};

// A BlobSink for an "https://<account>.<blob host suffix>/<container>" URL
// and a managed identity's client id, with an IMDS token source.
Result<BlobSink> NewBlobSink(std::string_view container_url, std::string_view client_id);

// The answer of a pass (named apart from the error-value Result).
struct PassResult {
  Checkpoint head;
  int64_t written = 0;
  bool operator==(const PassResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(PassResult, (), (head, written))

// Where a Publisher reads the registry log it publishes; may be called
// from any thread.
class LogSource {
 public:
  virtual ~LogSource() = default;
  // The whole log as held now, or the error that kept it from being read.
  virtual Result<Input> Read(const Context& ctx) const = 0;
};

// The default source: a registry that holds no entry yet, so a pass
// publishes nothing.
class EmptyLog final : public LogSource {
 public:
  Result<Input> Read(const Context& ctx) const override;
};

// Keeps one sink current with the registry log. Nothing of it is stored: a
// restart begins with done off and next 0, so its first pass puts every
// file again (identical immutable files are accepted).
class Publisher {
 public:
  // A null log is the EmptyLog.
  Publisher(std::shared_ptr<const Sink> sink, std::shared_ptr<const LogSource> log);

  // One pass under the publisher's mutex. A pass that fails leaves next,
  // head and keys as they were.
  Result<PassResult> Publish(const Context& ctx);

 private:
  std::shared_ptr<const Sink> Sink_;
  std::shared_ptr<const LogSource> log_;
  Mutex mu_;
  int64_t next_ GUARDED_BY(mu_) = 0;  // entries already written
  Checkpoint head_ GUARDED_BY(mu_);
  std::string keys_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
};

}  // namespace korvel::registry::mirror
