# Warnings for every target of the project; sanitizers when asked for.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2)
if(VOSKELIN_WERROR)
  add_compile_options(-Werror)
endif()
if(VOSKELIN_SANITIZE)
  # Line tables are all the sanitizers' reports need; full debug information would carry the
  # instrumented launcher past the 64 MiB that a launcher accepts as its own update, which the
  # tests of the self-update publish.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
endif()
