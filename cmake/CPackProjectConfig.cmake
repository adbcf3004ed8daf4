# Read by cpack before it runs the install rules. scripts/make-package already sets
# QUENVIK_INSTALL_KIND=package; setting it here as well means a package made by running
# cpack by hand is marked as the package's too, and never as a per-user install that the
# program's updater would try to replace.
set(ENV{QUENVIK_INSTALL_KIND} package)
