-- +up
-- The coordinator account replaces the local password; everybody signs in again.
DROP TABLE ui_credential;
DELETE FROM session;

-- +down
CREATE TABLE ui_credential (
    id            INTEGER PRIMARY KEY CHECK (id = 1),
    password_hash TEXT NOT NULL,
    updated_at    INTEGER NOT NULL
);
