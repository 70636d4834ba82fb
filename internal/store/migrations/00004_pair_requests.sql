-- +up
CREATE TABLE pair_request (
    id           TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    public_key   BLOB NOT NULL,
    address      TEXT NOT NULL,
    received_at  INTEGER NOT NULL
);

-- +down
DROP TABLE pair_request;
