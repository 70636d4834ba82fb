-- +up
ALTER TABLE buddy ADD COLUMN address TEXT NOT NULL DEFAULT '';
ALTER TABLE buddy ADD COLUMN remote_quota_bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE buddy ADD COLUMN remote_used_bytes INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX buddy_public_key ON buddy (public_key) WHERE status <> 'removed';
ALTER TABLE event ADD COLUMN params TEXT NOT NULL DEFAULT '{}';

-- +down
ALTER TABLE event DROP COLUMN params;
DROP INDEX buddy_public_key;
ALTER TABLE buddy DROP COLUMN remote_used_bytes;
ALTER TABLE buddy DROP COLUMN remote_quota_bytes;
ALTER TABLE buddy DROP COLUMN address;
