# What the Linux kernel headers of the toolchain lack.
include(CheckCXXSymbolExists)

# Kernel headers older than RTEXT_FILTER_SKIP_STATS lack it. Kernels
# ignore the filter bits they do not know, so its value can be given
# where the headers predate it.
check_cxx_symbol_exists(RTEXT_FILTER_SKIP_STATS linux/rtnetlink.h
	MYMAC_HAVE_RTEXT_FILTER_SKIP_STATS)

function(mymac_linux_headers target)
	if(NOT MYMAC_HAVE_RTEXT_FILTER_SKIP_STATS)
		target_compile_definitions(${target} PRIVATE
			"RTEXT_FILTER_SKIP_STATS=(1 << 3)")
	endif()
endfunction()
