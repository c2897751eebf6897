"""Authelia's own SQLite storage (storage.local.path) for the tests: the
tables its migrations create that hold what it keeps about a user outside
the users file, with their columns as Authelia 4.38 and 4.39 lay them out,
and the schema version recorded in its migrations table."""

import sqlite3

SCHEMA = """
CREATE TABLE migrations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    applied TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    version_before INTEGER NULL DEFAULT NULL,
    version_after INTEGER NOT NULL,
    application_version VARCHAR(128) NOT NULL
);
CREATE TABLE authentication_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    successful BOOLEAN NOT NULL,
    banned BOOLEAN NOT NULL DEFAULT FALSE,
    username VARCHAR(100) NOT NULL,
    auth_type VARCHAR(8) NOT NULL DEFAULT '1FA',
    remote_ip VARCHAR(39) NULL DEFAULT NULL,
    request_uri TEXT,
    request_method VARCHAR(8) NOT NULL DEFAULT ''
);
CREATE TABLE totp_configurations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_used_at TIMESTAMP NULL DEFAULT NULL,
    username VARCHAR(100) NOT NULL,
    issuer VARCHAR(100),
    algorithm VARCHAR(6) NOT NULL DEFAULT 'SHA1',
    digits INTEGER NOT NULL DEFAULT 6,
    period INTEGER NOT NULL DEFAULT 30,
    secret BLOB NOT NULL,
    UNIQUE (username)
);
CREATE TABLE webauthn_credentials (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_used_at TIMESTAMP NULL DEFAULT NULL,
    rpid VARCHAR(512) NOT NULL,
    username VARCHAR(100) NOT NULL,
    description VARCHAR(64) NOT NULL,
    kid VARCHAR(512) NOT NULL,
    aaguid CHAR(36) NULL,
    attestation_type VARCHAR(32),
    attachment VARCHAR(64) NOT NULL DEFAULT 'cross-platform',
    transport VARCHAR(64) NOT NULL DEFAULT '',
    sign_count INTEGER NOT NULL DEFAULT 0,
    clone_warning BOOLEAN NOT NULL DEFAULT FALSE,
    legacy BOOLEAN NOT NULL DEFAULT FALSE,
    discoverable BOOLEAN NOT NULL DEFAULT FALSE,
    present BOOLEAN NOT NULL DEFAULT FALSE,
    verified BOOLEAN NOT NULL DEFAULT FALSE,
    backup_eligible BOOLEAN NOT NULL DEFAULT FALSE,
    backup_state BOOLEAN NOT NULL DEFAULT FALSE,
    public_key BLOB NOT NULL DEFAULT x'00',
    attestation BLOB NULL,
    UNIQUE (rpid, username, description),
    UNIQUE (kid)
);
CREATE TABLE user_opaque_identifier (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    service VARCHAR(20) NOT NULL,
    sector_id VARCHAR(255) NOT NULL,
    username VARCHAR(100) NOT NULL,
    identifier CHAR(36) NOT NULL,
    UNIQUE (service, sector_id, username),
    UNIQUE (identifier)
);
"""

BANS = """
CREATE TABLE banned_user (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires TIMESTAMP NULL DEFAULT NULL,
    expired TIMESTAMP NULL DEFAULT NULL,
    revoked BOOLEAN NOT NULL DEFAULT FALSE,
    username VARCHAR(100) NOT NULL,
    source VARCHAR(10) NOT NULL,
    reason VARCHAR(100) NULL DEFAULT NULL
);
"""

# The schema versions of the Authelia releases the tests play.
VERSION_4_38 = 15
VERSION_4_39 = 21


class Storage:
    def __init__(self, path, version=VERSION_4_39):
        self.path = path
        with self.connect() as db:
            db.executescript(SCHEMA + (BANS if version >= 20 else ""))
            db.execute("INSERT INTO migrations (version_before, version_after, application_version) "
                       "VALUES (0, ?, ?)", (version, "v4.39.15" if version >= 20 else "v4.38.19"))

    def connect(self):
        return sqlite3.connect(self.path)

    def add_totp(self, username, created="2026-11-02 09:30:00+00:00"):
        with self.connect() as db:
            db.execute("INSERT INTO totp_configurations (created_at, username, issuer, secret) "
                       "VALUES (?, ?, 'Authelia', x'0102')", (created, username))

    def add_key(self, username, description, kid, last_used=None,
                created="2026-11-03 10:00:00+00:00"):
        with self.connect() as db:
            db.execute("INSERT INTO webauthn_credentials (created_at, last_used_at, rpid, username, "
                       "description, kid) VALUES (?, ?, 'example.org', ?, ?, ?)",
                       (created, last_used, username, description, kid))

    def add_sign_in(self, username, time, successful=True, auth_type="1FA"):
        with self.connect() as db:
            db.execute("INSERT INTO authentication_logs (time, successful, username, auth_type) "
                       "VALUES (?, ?, ?, ?)", (time, successful, username, auth_type))

    def add_ban(self, username, expires=None, reason="Exceeded the maximum retries",
                source="regulation"):
        with self.connect() as db:
            db.execute("INSERT INTO banned_user (expires, username, source, reason) VALUES (?, ?, ?, ?)",
                       (expires, username, source, reason))

    def count(self, table, username):
        with self.connect() as db:
            return db.execute(f"SELECT COUNT(*) FROM {table} WHERE username = ?", (username,)).fetchone()[0]

    def active_bans(self, username):
        with self.connect() as db:
            return db.execute("SELECT COUNT(*) FROM banned_user WHERE username = ? AND revoked = FALSE",
                              (username,)).fetchone()[0]


def config_section(path, key="a-storage-encryption-key-of-enough-length"):
    """The storage section of Authelia's configuration for this file."""
    section = f"storage:\n  local:\n    path: '{path}'\n"
    if key is not None:
        section += f"  encryption_key: '{key}'\n"
    return section
