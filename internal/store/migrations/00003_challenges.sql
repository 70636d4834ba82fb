-- +up
CREATE TABLE challenge (
    buddy_id   TEXT NOT NULL REFERENCES buddy (id),
    blob_id    TEXT NOT NULL,
    nonce      BLOB NOT NULL,
    hash       BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (buddy_id, blob_id)
);

-- +down
DROP TABLE challenge;
