-- +up
CREATE TABLE invite_nonce (
    commitment TEXT PRIMARY KEY,
    nonce      TEXT NOT NULL,
    created_at INTEGER NOT NULL
);

-- +down
DROP TABLE invite_nonce;
