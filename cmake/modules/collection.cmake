# The Ansible collection mymac.fleet, from
# contrib/collections/ansible_collections/mymac/fleet: built with
# ansible-galaxy into collection/mymac-fleet-<version>.tar.gz, made
# reproducible by cmake/release/collection.py, and installed from that
# artifact by ansible-galaxy into collection/installed, which the .deb
# and the .rpm ship as it lies (the install component "collection").
# Without ansible-galaxy there is no collection target and the packages
# go without it; the release names ansible-galaxy as missing instead.
# Sets MYMAC_COLLECTION_SOURCE, MYMAC_ANSIBLE_GALAXY and, when the
# collection is built, MYMAC_COLLECTION (the artifact's path).

set(MYMAC_COLLECTION_SOURCE
	${PROJECT_SOURCE_DIR}/contrib/collections/ansible_collections/mymac/fleet)
set(mymac_galaxy_yml ${MYMAC_COLLECTION_SOURCE}/galaxy.yml)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${mymac_galaxy_yml})
file(READ ${mymac_galaxy_yml} mymac_galaxy)
string(REGEX MATCH "(^|\n)version:[ \t]*[\"']?([^\"'# \t\n]*)" _ "${mymac_galaxy}")
if(NOT CMAKE_MATCH_2 STREQUAL PROJECT_VERSION)
	message(FATAL_ERROR "mymac: ${mymac_galaxy_yml} gives the collection "
		"version \"${CMAKE_MATCH_2}\", the project is ${PROJECT_VERSION}: "
		"set its version: to ${PROJECT_VERSION}")
endif()

set(MYMAC_COLLECTION "")
find_program(MYMAC_ANSIBLE_GALAXY ansible-galaxy)
find_program(MYMAC_PYTHON python3)
if(NOT MYMAC_ANSIBLE_GALAXY OR NOT MYMAC_PYTHON)
	message(STATUS "mymac: no ansible-galaxy or python3: the collection "
		"mymac.fleet is not built, and the packages go without it")
	return()
endif()

set(mymac_collection_dir ${PROJECT_BINARY_DIR}/collection)
set(MYMAC_COLLECTION ${mymac_collection_dir}/mymac-fleet-${PROJECT_VERSION}.tar.gz)
set(mymac_collection_tree
	${mymac_collection_dir}/installed/ansible_collections/mymac/fleet)
# Whatever files the collection holds, one more or one less is seen at
# the next build: the glob is made again then, and the list of its
# files, rewritten when it changed, is newer than the artifact.
file(GLOB_RECURSE mymac_collection_files CONFIGURE_DEPENDS
	LIST_DIRECTORIES false ${MYMAC_COLLECTION_SOURCE}/*)
# What Python and pytest leave there, which ansible-galaxy leaves out.
list(FILTER mymac_collection_files EXCLUDE REGEX "/__pycache__/")
list(JOIN mymac_collection_files "\n" mymac_collection_list)
file(CONFIGURE OUTPUT ${mymac_collection_dir}/files.txt
	CONTENT "${mymac_collection_list}\n" @ONLY)
# ansible-galaxy's scratch files and its cache stay in the build, not
# in the home directory; the path it installs into is made one that it
# searches, so that it does not warn that it is not. It refuses to start
# in a locale that is not UTF-8, such as LC_ALL=C, so it is given
# C.UTF-8, which glibc has built in since 2.35.
set(mymac_galaxy ${CMAKE_COMMAND} -E env
	LC_ALL=C.UTF-8
	ANSIBLE_LOCAL_TEMP=${mymac_collection_dir}/tmp
	ANSIBLE_GALAXY_CACHE_DIR=${mymac_collection_dir}/cache
	ANSIBLE_COLLECTIONS_PATH=${mymac_collection_dir}/installed
	${MYMAC_ANSIBLE_GALAXY} collection)
add_custom_command(OUTPUT ${MYMAC_COLLECTION} ${mymac_collection_tree}/MANIFEST.json
	COMMAND ${CMAKE_COMMAND} -E rm -rf ${mymac_collection_dir}/raw
		${mymac_collection_dir}/installed
	COMMAND ${mymac_galaxy} build ${MYMAC_COLLECTION_SOURCE}
		--output-path ${mymac_collection_dir}/raw
	COMMAND ${MYMAC_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/release/collection.py
		${mymac_collection_dir}/raw/mymac-fleet-${PROJECT_VERSION}.tar.gz
		${MYMAC_COLLECTION} --source ${PROJECT_SOURCE_DIR}
	COMMAND ${mymac_galaxy} install --offline ${MYMAC_COLLECTION}
		-p ${mymac_collection_dir}/installed
	DEPENDS ${mymac_collection_files} ${mymac_collection_dir}/files.txt
		${PROJECT_SOURCE_DIR}/cmake/release/collection.py
	COMMENT "Building the collection mymac.fleet"
	VERBATIM)
add_custom_target(mymac_collection ALL DEPENDS ${MYMAC_COLLECTION})

# Where ansible-core looks for collections with no configuration. The
# files' modes are those ansible-galaxy gave them (0644, or 0755 for an
# executable); its directories' modes follow the umask, and are fixed.
install(DIRECTORY ${mymac_collection_tree}
	DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/ansible/collections/ansible_collections/mymac
	USE_SOURCE_PERMISSIONS
	DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
		GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
	COMPONENT collection EXCLUDE_FROM_ALL)
