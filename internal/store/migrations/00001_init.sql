-- +up
CREATE TABLE device (
    id           TEXT PRIMARY KEY,
    public_key   BLOB NOT NULL,
    display_name TEXT NOT NULL,
    created_at   INTEGER NOT NULL
);

CREATE TABLE buddy (
    id           TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    public_key   BLOB NOT NULL,
    status       TEXT NOT NULL CHECK (status IN ('pending', 'active', 'paused', 'removed')),
    paired_at    INTEGER,
    last_seen_at INTEGER
);

CREATE TABLE hosting (
    buddy_id          TEXT PRIMARY KEY REFERENCES buddy (id),
    storage_path      TEXT NOT NULL,
    quota_bytes       INTEGER NOT NULL CHECK (quota_bytes >= 0),
    used_bytes        INTEGER NOT NULL DEFAULT 0 CHECK (used_bytes >= 0),
    delete_grace_days INTEGER NOT NULL DEFAULT 30 CHECK (delete_grace_days >= 0)
);

CREATE TABLE backup_source (
    id       INTEGER PRIMARY KEY,
    path     TEXT NOT NULL UNIQUE,
    excludes TEXT NOT NULL DEFAULT '[]',
    active   INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE schedule (
    id                   INTEGER PRIMARY KEY CHECK (id = 1),
    spec                 TEXT NOT NULL DEFAULT '02:00',
    bandwidth_limit_kbps INTEGER NOT NULL DEFAULT 0,
    only_on_ac_power     INTEGER NOT NULL DEFAULT 0
);
INSERT INTO schedule (id) VALUES (1);

CREATE TABLE repository (
    buddy_id      TEXT PRIMARY KEY REFERENCES buddy (id),
    repository_id TEXT NOT NULL,
    created_at    INTEGER NOT NULL
);

CREATE TABLE run (
    id          INTEGER PRIMARY KEY,
    kind        TEXT NOT NULL CHECK (kind IN ('backup', 'verify', 'restore', 'prune')),
    buddy_id    TEXT REFERENCES buddy (id),
    started_at  INTEGER NOT NULL,
    finished_at INTEGER,
    status      TEXT NOT NULL CHECK (status IN ('running', 'success', 'failed', 'cancelled')),
    bytes_new   INTEGER NOT NULL DEFAULT 0,
    bytes_total INTEGER NOT NULL DEFAULT 0,
    error       TEXT
);
CREATE INDEX run_kind_status_finished ON run (kind, status, finished_at);

CREATE TABLE event (
    id       INTEGER PRIMARY KEY,
    ts       INTEGER NOT NULL,
    severity TEXT NOT NULL CHECK (severity IN ('info', 'warning', 'error')),
    category TEXT NOT NULL,
    message  TEXT NOT NULL
);
CREATE INDEX event_ts ON event (ts);

CREATE TABLE setting (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE ui_credential (
    id            INTEGER PRIMARY KEY CHECK (id = 1),
    password_hash TEXT NOT NULL,
    updated_at    INTEGER NOT NULL
);

CREATE TABLE session (
    token_hash BLOB PRIMARY KEY,
    csrf_token TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX session_expires ON session (expires_at);

-- +down
DROP INDEX session_expires;
DROP TABLE session;
DROP TABLE ui_credential;
DROP TABLE setting;
DROP INDEX event_ts;
DROP TABLE event;
DROP INDEX run_kind_status_finished;
DROP TABLE run;
DROP TABLE repository;
DROP TABLE schedule;
DROP TABLE backup_source;
DROP TABLE hosting;
DROP TABLE buddy;
DROP TABLE device;
