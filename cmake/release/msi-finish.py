#!/usr/bin/python3
"""Finishes the MSI that wixl built from cmake/release/mymac.wxs.in.

msi-finish.py MSI --package-code GUID --epoch SECONDS

wixl has no Environment element and no condition on a component, so the
PATH entry is added here as table rows: the folder appended to the
system PATH by the PathEntry component, taken out again when that
component is removed, and the component installed only while ADDTOPATH
is 1, and ADDTOPATH passed on to the elevated part of a per-machine
install among the properties wixl lists for the upgrade, and the
upgrade's range made to include the package's own version. wixl also
dates the package and gives it a new package code at
each run; both are set from the arguments, so that the same inputs give
the same bytes. Needs libmsi's GObject bindings (Debian's
gir1.2-libmsi-1.0 and python3-gi).
"""

import argparse

import gi

gi.require_version("Libmsi", "1.0")
from gi.repository import Libmsi  # noqa: E402

# Seconds from 1601-01-01, where a FILETIME counts from, to 1970-01-01.
FILETIME_EPOCH = 11_644_473_600

QUERIES = [
    "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, "
    "`Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, "
    "`Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)",
    # "=": set at install; "-": removed with the component; "*": the
    # system's variable. "[~];" appends to the value there is, and only
    # that part is taken out again.
    "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) "
    "VALUES ('PathEntry', '=-*PATH', '[~];[INSTALLDIR]', 'PathEntry')",
    # Windows Installer's own places for the two actions.
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
    "VALUES ('RemoveEnvironmentStrings', 3300)",
    "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
    "VALUES ('WriteEnvironmentStrings', 5200)",
    "UPDATE `Component` SET `Condition` = 'ADDTOPATH = \"1\"' "
    "WHERE `Component` = 'PathEntry'",
]

# The row of the versions that an install removes.
OLDER = "`Upgrade` WHERE `ActionProperty` = 'OLDERVERSIONBEINGUPGRADED'"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("msi")
    parser.add_argument("--package-code", required=True)
    parser.add_argument("--epoch", type=int, required=True)
    args = parser.parse_args()

    db = Libmsi.Database.new(args.msi, Libmsi.DbFlags.TRANSACT, None)
    for sql in QUERIES:
        query = Libmsi.Query.new(db, sql)
        query.execute(None)
        query.close()

    # wixl drops IncludeMaximum: the range ends at the package's own
    # version, inclusive (256, the minimum inclusive, and 512, the
    # maximum), so that another package of the same version replaces the
    # installed one. Attributes is part of the table's key, so the row is
    # made again.
    query = Libmsi.Query.new(db, "SELECT `UpgradeCode`, `VersionMin`, "
                             "`VersionMax` FROM " + OLDER)
    query.execute(None)
    row = query.fetch()
    code, low, high = (row.get_string(i) for i in (1, 2, 3))
    query.close()
    for sql in ["DELETE FROM " + OLDER,
                "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, "
                "`VersionMax`, `Attributes`, `ActionProperty`) VALUES "
                "('%s', '%s', '%s', 768, 'OLDERVERSIONBEINGUPGRADED')"
                % (code, low, high)]:
        query = Libmsi.Query.new(db, sql)
        query.execute(None)
        query.close()

    query = Libmsi.Query.new(db, "SELECT `Value` FROM `Property` "
                             "WHERE `Property` = 'SecureCustomProperties'")
    query.execute(None)
    secure = query.fetch().get_string(1).split(";")
    query.close()
    query = Libmsi.Query.new(db, "UPDATE `Property` SET `Value` = '%s' "
                             "WHERE `Property` = 'SecureCustomProperties'"
                             % ";".join(["ADDTOPATH"] + secure))
    query.execute(None)
    query.close()

    filetime = (args.epoch + FILETIME_EPOCH) * 10_000_000
    info = Libmsi.SummaryInfo.new(db, 8)
    info.set_string(Libmsi.Property.UUID, "{%s}" % args.package_code.upper())
    info.set_filetime(Libmsi.Property.CREATED_TM, filetime)
    info.set_filetime(Libmsi.Property.LASTSAVED_TM, filetime)
    info.persist()
    db.commit()


if __name__ == "__main__":
    main()
