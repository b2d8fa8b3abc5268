# Warnings for every target of the project; sanitizers when asked for.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2)
if(VOSKELIN_WERROR)
  add_compile_options(-Werror)
endif()
if(VOSKELIN_SANITIZE)
  # The instrumented launcher must stay within the 64 MiB that a launcher accepts as its own
  # update, which the tests of the self-update publish: line tables are all the sanitizers'
  # reports need, and the relocations of the instrumented globals (a third of the file as plain
  # entries) are packed.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined -Wl,-z,pack-relative-relocs)
endif()
