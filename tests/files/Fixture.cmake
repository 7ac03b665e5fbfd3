# Symbolic links below a source folder for the walk tests, made on the build
# machine before they run (Wine cannot make links; links made here appear to
# Windows programs as reparse points). Every run starts from a fresh set.
# The walk goes down from the volume root and skips every link on its way, so
# the folder must be a real directory of drive C: of the build's Wine prefix
# (C:\kvlo-fixtures\files); without a prefix nothing is made and the tests
# skip.
#   cmake -DFIXTURE_DIR=<directory> -P tests/files/Fixture.cmake
if(NOT DEFINED ENV{WINEPREFIX} OR NOT IS_DIRECTORY "$ENV{WINEPREFIX}/drive_c")
  return()
endif()
set(walk "$ENV{WINEPREFIX}/drive_c/kvlo-fixtures/files")
file(REMOVE_RECURSE "${walk}")
file(MAKE_DIRECTORY "${walk}/source/sub" "${walk}/outside/deeper")
file(WRITE "${walk}/source/keep.txt" "keep")
file(WRITE "${walk}/source/sub/inner.txt" "inner")
file(WRITE "${walk}/outside/secret.txt" "secret")
file(WRITE "${walk}/outside/deeper/secret2.txt" "secret2")
# Link name -> target, relative to the directory of the link.
foreach(pair "source/dir-link;../outside" "source/sub/deep-link;../../outside"
             "source/loop-link;.")
  list(GET pair 0 name)
  list(GET pair 1 target)
  file(CREATE_LINK "${target}" "${walk}/${name}" SYMBOLIC)
endforeach()

# Links inside a target folder, for the writing threads: the copies of
# target-links\source would go to target-links\target\kvlo-fixtures\files\
# target-links\source, whose "sub" folder is a link to target-links\outside and
# whose "c.txt" is a link to outside\c.txt. The tests write the files.
set(target "${walk}/target-links")
set(copies "${target}/target/kvlo-fixtures/files/target-links/source")
file(MAKE_DIRECTORY "${target}/source/sub" "${target}/outside" "${copies}")
file(CREATE_LINK "${target}/outside" "${copies}/sub" SYMBOLIC)
file(CREATE_LINK "${target}/outside/c.txt" "${copies}/c.txt" SYMBOLIC)

# Folders swapped into a target folder while a pass runs: "spare" holds a
# link G to "outside" (an absolute link, so it still points there once the
# test has renamed "spare" into the target). Renaming a plain folder works
# under Wine; renaming a link would move what it points to. One set per case.
set(swap "${walk}/target-swap")
foreach(case add mirror)
  file(MAKE_DIRECTORY "${swap}/${case}/spare" "${swap}/${case}/outside/z")
  file(WRITE "${swap}/${case}/outside/g-victim.txt" "outside")
  file(WRITE "${swap}/${case}/outside/z/f1.txt" "outside")
  file(WRITE "${swap}/${case}/outside/z/victim.txt" "outside")
  file(CREATE_LINK "${swap}/${case}/outside" "${swap}/${case}/spare/G" SYMBOLIC)
endforeach()

# A drive letter whose folder the tests rename away while a pass runs: the
# drive then answers "not found" below its root, as a source whose device
# was removed does.
set(device "${walk}/device")
file(MAKE_DIRECTORY "${device}/vol")
file(REMOVE "$ENV{WINEPREFIX}/dosdevices/m:")
file(CREATE_LINK "${device}/vol" "$ENV{WINEPREFIX}/dosdevices/m:" SYMBOLIC)

# A version folder store for the version catalogue's tests, and a folder
# "spare" the test renames into a version it then deletes: "spare" holds
# absolute links (still pointing out from inside the version) to a folder
# and to a file of "outside", which must stay whole.
set(versions "${walk}/versions")
file(MAKE_DIRECTORY "${versions}/store" "${versions}/spare" "${versions}/outside/deeper")
file(WRITE "${versions}/outside/secret.txt" "secret")
file(WRITE "${versions}/outside/deeper/secret2.txt" "secret2")
file(CREATE_LINK "${versions}/outside" "${versions}/spare/dir-link" SYMBOLIC)
file(CREATE_LINK "${versions}/outside/secret.txt" "${versions}/spare/file-link" SYMBOLIC)
# A link of a version's name in the store, to a folder the test marks as a
# version: never listed, never deleted through.
file(MAKE_DIRECTORY "${versions}/marked")
file(WRITE "${versions}/marked/kept.txt" "kept")
file(CREATE_LINK "${versions}/marked" "${versions}/store/20261201" SYMBOLIC)
