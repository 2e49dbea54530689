"""Writes the channel list of "mtsim scan --json" (channels.json) as the SQLite file that the
Access driver's stand-in serves under Wine in place of channels.mdb: the tables Channels and
Favorites with the columns the ODBC reader selects, the same rows.
usage: channels_sqlite.py channels.json channels.mdb"""
import json
import os
import sqlite3
import sys

CHANNEL_COLUMNS = ["CHID", "Name", "Provider", "Freq", "NetID", "TSID", "SID", "FavID", "ChNum"]


def write(description, path):
    if os.path.exists(path):
        os.unlink(path)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE Channels (CHID INTEGER, Name TEXT, Provider TEXT, Freq INTEGER, "
               "NetID INTEGER, TSID INTEGER, SID INTEGER, FavID INTEGER, ChNum INTEGER)")
    db.execute("CREATE TABLE Favorites (FavID INTEGER, Name TEXT)")
    for channel in description["channels"]:
        db.execute("INSERT INTO Channels VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   [channel.get(column) for column in CHANNEL_COLUMNS])
    for favorite in description["favorites"]:
        db.execute("INSERT INTO Favorites VALUES (?, ?)", [favorite["FavID"], favorite["Name"]])
    db.commit()
    db.close()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        write(json.load(f), sys.argv[2])
