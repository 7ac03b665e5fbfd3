# Symbolic links for the storage tests, made on the build machine before they
# run: Wine cannot make links itself, and links made here appear to Windows
# programs as reparse points. The tests delete some of them, so every run
# starts from a fresh set.
#   cmake -DFIXTURE_DIR=<directory> -P tests/storage/Fixture.cmake
set(links "${FIXTURE_DIR}/links")
file(REMOVE_RECURSE "${links}")
file(MAKE_DIRECTORY "${links}/keepdir" "${links}/other" "${links}/through")
file(WRITE "${links}/keep.txt" "keep")
file(WRITE "${links}/other/same.txt" "same")
file(WRITE "${links}/through/inner.txt" "inner")
# Link name -> target, relative to the directory of the link.
foreach(pair "file-link;keep.txt" "dir-link;keepdir" "same.txt;other/same.txt"
             "through-link;through")
  list(GET pair 0 name)
  list(GET pair 1 target)
  file(CREATE_LINK "${target}" "${links}/${name}" SYMBOLIC)
endforeach()
