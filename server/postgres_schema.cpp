#include "server/postgres_schema.h"

#include <iterator>

namespace quenor::server::pg_schema {
namespace {

const char* const MIGRATIONS[] = {
    R"SQL(
CREATE TABLE users (
  user_key TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  pw_algorithm TEXT NOT NULL,
  pw_iterations INTEGER NOT NULL,
  pw_salt BYTEA NOT NULL,
  pw_hash BYTEA NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE TABLE wallets (
  user_key TEXT PRIMARY KEY REFERENCES users(user_key),
  balance_cents BIGINT NOT NULL CHECK (balance_cents >= 0)
);
CREATE TABLE ledger (
  id BIGSERIAL PRIMARY KEY,
  user_id TEXT NOT NULL,
  delta_cents BIGINT NOT NULL,
  reason TEXT NOT NULL,
  ref TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX ledger_user ON ledger (user_id);
CREATE TABLE jobs (
  sid TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  status TEXT NOT NULL,
  cost_cents BIGINT NOT NULL,
  total_tokens BIGINT NOT NULL,
  request_json TEXT NOT NULL,
  result_json TEXT,
  error TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
  finished_at TIMESTAMPTZ,
  job_ref TEXT,
  request_sha256 TEXT,
  purged_at TIMESTAMPTZ,
  claimed_by TEXT,
  lease_until TIMESTAMPTZ
);
CREATE UNIQUE INDEX jobs_user_ref ON jobs (user_id, job_ref) WHERE job_ref IS NOT NULL;
CREATE INDEX jobs_unfinished ON jobs (created_at) WHERE status = 'processing';
CREATE INDEX jobs_finished ON jobs (finished_at) WHERE purged_at IS NULL AND status <> 'processing';
CREATE TABLE checkouts (
  sid TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  amount_cents BIGINT NOT NULL,
  ref TEXT NOT NULL,
  status TEXT NOT NULL,
  pay_token TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  paid_at TIMESTAMPTZ
);
CREATE TABLE logins (
  id BIGSERIAL PRIMARY KEY,
  user_id TEXT NOT NULL,
  login_id TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX logins_user ON logins (user_id, id DESC);
CREATE TABLE spent_nonces (
  nonce_key TEXT PRIMARY KEY,
  expires_at BIGINT NOT NULL
);
CREATE INDEX spent_nonces_expiry ON spent_nonces (expires_at);
)SQL",
    // When each user's last job was taken, for the round robin of claim_job.
    R"SQL(
CREATE TABLE job_turns (
  user_id TEXT PRIMARY KEY,
  last_claim TIMESTAMPTZ NOT NULL
);
)SQL",
    // The settings every router on the database must share, as the first router recorded them.
    R"SQL(
CREATE TABLE router_settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)SQL",
    // Tiles kept in the database, so that every router serves every tile. EXTERNAL: a PNG does not
    // compress, so its bytes go out of line as they are, without a try.
    R"SQL(
CREATE TABLE tile_blobs (
  id BIGSERIAL PRIMARY KEY,
  sha256 BYTEA NOT NULL UNIQUE,
  bytes BYTEA NOT NULL
);
ALTER TABLE tile_blobs ALTER COLUMN bytes SET STORAGE EXTERNAL;
CREATE TABLE tiles (
  name TEXT PRIMARY KEY,
  sid TEXT NOT NULL,
  blob_id BIGINT NOT NULL REFERENCES tile_blobs(id)
);
CREATE INDEX tiles_sid ON tiles (sid);
CREATE INDEX tiles_blob ON tiles (blob_id);
)SQL",
    // Each user's history: the log numbered by the router, the folded record states and a head with
    // the last seq and the bytes the records take. Keys collate as bytes, so that their order and
    // the pages cut by `>` are those of SQLite and std::string.
    R"SQL(
CREATE TABLE history_log (
  user_id TEXT NOT NULL,
  seq BIGINT NOT NULL,
  change_id TEXT NOT NULL,
  change_json TEXT NOT NULL,
  PRIMARY KEY (user_id, seq)
);
CREATE UNIQUE INDEX history_log_change ON history_log (user_id, change_id);
CREATE TABLE history_records (
  user_id TEXT NOT NULL,
  record_key TEXT COLLATE "C" NOT NULL,
  state_json TEXT NOT NULL,
  PRIMARY KEY (user_id, record_key)
);
CREATE TABLE history_heads (
  user_id TEXT PRIMARY KEY,
  last_seq BIGINT NOT NULL,
  bytes BIGINT NOT NULL
);
)SQL",
    // Old changes may leave the log (compact_history): each is stamped when logged, and the head
    // remembers the last seq dropped. Changes logged before this step count from the step, so none of
    // them leaves sooner than the horizon after the upgrade.
    R"SQL(
ALTER TABLE history_log ADD COLUMN logged_at TIMESTAMPTZ NOT NULL DEFAULT now();
ALTER TABLE history_heads ADD COLUMN compacted_through BIGINT NOT NULL DEFAULT 0;
CREATE INDEX history_log_age ON history_log (logged_at);
)SQL",
    // The tiles each synced record names, kept past their job's retention for its user. The records
    // synced before this step are read once after it (name_tiles_of_synced_records).
    R"SQL(
CREATE TABLE history_tiles (
  user_id TEXT NOT NULL,
  record_key TEXT COLLATE "C" NOT NULL,
  tile_name TEXT NOT NULL,
  PRIMARY KEY (user_id, record_key, tile_name)
);
CREATE INDEX history_tiles_name ON history_tiles (tile_name, user_id);
)SQL",
};

static_assert(std::size(MIGRATIONS) == VERSION, "VERSION counts the steps");

} // namespace

const char* step(int n) {
    return MIGRATIONS[n - 1];
}

} // namespace quenor::server::pg_schema
