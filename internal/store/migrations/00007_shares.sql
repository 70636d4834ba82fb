-- +up
CREATE TABLE share (
    id           TEXT PRIMARY KEY,
    name         TEXT NOT NULL,
    path         TEXT NOT NULL,
    quota_bytes  INTEGER NOT NULL,
    created_at   INTEGER NOT NULL,
    last_sync_at INTEGER,
    last_error   TEXT NOT NULL DEFAULT ''
);

CREATE TABLE share_member (
    share_id TEXT NOT NULL REFERENCES share (id) ON DELETE CASCADE,
    buddy_id TEXT NOT NULL,
    PRIMARY KEY (share_id, buddy_id)
);

-- +down
DROP TABLE share_member;
DROP TABLE share;
