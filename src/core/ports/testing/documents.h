// Test-only: a Documents port whose calls go to functions a test sets, each
// unset one passing to the documents installed before it (the built ones
// after InitDocs, else the default). FakeDocs(core) installs one on the
// Core (once) and hands back its functions; set them before the code under
// test runs. Unbuilt(&Documents::X) is a function that answers as the
// default does, for a test of the unbuilt case.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/ports/documents.h"
#include "core/ports/testing/unbuilt.h"

namespace korvel::core::ports::testing {

struct DocsFuncs {
  std::function<Status(const Context&, std::string_view org_id, std::string_view device_id,
                       const std::vector<std::string>& caps, Snapshot& out)>
      RenderDevice;
};

// Each method: the test's function when set, else the documents underneath.
#define KORVEL_FAKE_DOCS(name, ...)       \
  if (f.name) return f.name(__VA_ARGS__); \
  return next->name(__VA_ARGS__)

class FuncDocuments : public Documents {
 public:
  explicit FuncDocuments(std::shared_ptr<const Documents> under) : next(std::move(under)) {}
  DocsFuncs f;
  std::shared_ptr<const Documents> next;

  Status RenderDevice(const Context& ctx, std::string_view org, std::string_view device,
                      const std::vector<std::string>& caps, Snapshot& out) const override {
    KORVEL_FAKE_DOCS(RenderDevice, ctx, org, device, caps, out);
  }
};

#undef KORVEL_FAKE_DOCS

// The functions of the core's fake documents, installed on first use over
// the documents installed before.
inline DocsFuncs& FakeDocs(Core& c) {
  if (auto* have = dynamic_cast<const FuncDocuments*>(c.Docs.get()))
    return const_cast<FuncDocuments*>(have)->f;
  auto fake = std::make_shared<FuncDocuments>(c.Docs);
  c.Docs = fake;
  return fake->f;
}

}  // namespace korvel::core::ports::testing
