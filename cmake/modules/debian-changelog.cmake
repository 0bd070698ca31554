# Run at install time for the .deb: writes ${mymac_out}/changelog.gz, one
# entry for ${mymac_version}, dated by SOURCE_DATE_EPOCH where it is set
# (string(TIMESTAMP) reads it) so that the package is the same each time.
string(TIMESTAMP mymac_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(MAKE_DIRECTORY ${mymac_out})
file(WRITE ${mymac_out}/changelog
"mymac (${mymac_version}) unstable; urgency=medium

  * Release ${mymac_version}.

 -- ${mymac_contact}  ${mymac_date}
")
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=GZIP
		gzip -9nf ${mymac_out}/changelog
	COMMAND_ERROR_IS_FATAL ANY)
