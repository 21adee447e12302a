// The release gates' statements: the site-node marks (one listing per counter,
// insert-only) and the edge release marks with what the edge gate reads beside
// them (running rollouts, placements off a digest). Each statement is one typed
// function, written at build time from its text in release_marks_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "store/conn.h"

namespace korvel::store::db {

struct SiteNodeMarkRow {
  int64_t counter = 0;
  std::string version;
  std::string gateway_digest;
  std::string nat64_digest;
};
BOOST_DESCRIBE_STRUCT(SiteNodeMarkRow, (), (counter, version, gateway_digest, nat64_digest))

struct InsertSiteNodeMarkParams {
  int64_t counter = 0;
  std::string version;
  std::string gateway_digest;
  std::string nat64_digest;
  std::string role;
  std::string rollback_of;
};
BOOST_DESCRIBE_STRUCT(InsertSiteNodeMarkParams, (),
                      (counter, version, gateway_digest, nat64_digest, role, rollback_of))

Result<std::vector<SiteNodeMarkRow>> ListSiteNodeMarks(const Context& ctx, DBTX& db);

// Inserts nothing when that counter is recorded.
Result<int64_t> InsertSiteNodeMark(const Context& ctx, DBTX& db,
                                   const InsertSiteNodeMarkParams& args);

Result<SiteNodeMarkRow> GetSiteNodeMark(const Context& ctx, DBTX& db, const int64_t& args);

struct EdgeMarkRow {
  int64_t id = 0;
  int64_t counter = 0;
  std::string version;
  std::string digest;
  std::string outcome;
};
BOOST_DESCRIBE_STRUCT(EdgeMarkRow, (), (id, counter, version, digest, outcome))

struct InsertEdgeMarkParams {
  int64_t counter = 0;
  std::string version;
  std::string digest;
  std::string outcome;
  std::optional<int64_t> rollout_id;
  std::string rollback_of;
  std::string actor;
};
BOOST_DESCRIBE_STRUCT(InsertEdgeMarkParams, (),
                      (counter, version, digest, outcome, rollout_id, rollback_of, actor))

Result<std::vector<EdgeMarkRow>> ListEdgeMarks(const Context& ctx, DBTX& db);

// Writers of marks wait for each other across control instances; readers don't.
Status LockEdgeMarks(const Context& ctx, DBTX& db);

Result<int64_t> MaxEdgeMarkCounter(const Context& ctx, DBTX& db);

Result<int64_t> CountRunningRollouts(const Context& ctx, DBTX& db);

// Placements not on the digest or still moving, plus running rollouts.
Result<int64_t> CountEdgeUnsettled(const Context& ctx, DBTX& db, const std::string& args);

Status InsertEdgeMark(const Context& ctx, DBTX& db, const InsertEdgeMarkParams& args);

Result<std::string> CurrentEdgeImage(const Context& ctx, DBTX& db);

}  // namespace korvel::store::db
