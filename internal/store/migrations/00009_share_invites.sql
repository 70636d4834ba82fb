-- +up
CREATE TABLE share_invite (
    share_id   TEXT NOT NULL REFERENCES share (id) ON DELETE CASCADE,
    commitment TEXT NOT NULL,
    email      TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (share_id, commitment)
);
CREATE INDEX share_invite_commitment ON share_invite (commitment);

-- +down
DROP INDEX share_invite_commitment;
DROP TABLE share_invite;
