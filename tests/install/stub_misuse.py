# Calls the module refuses at run time; `mypy --strict` must reject each line
# marked as an error, and no other.
import dralvo

dralvo.parse_depends(line=b'a')  # error
dralvo.Parser(filename='Packages')  # error
dralvo.parse_depends(1)  # error
dralvo.Parser('Packages').filename = 'other'  # error
dralvo.Parser.from_buffer('A: 1\n\n')  # error
dralvo.parse_relations(value=b'a')  # error
dralvo.parse_relations(b'a')[0][0].name.encode()  # error
dralvo.version_compare(b'1')  # error
dralvo.version_compare(1, b'1')  # error
dralvo.Parser('Packages', fields=[b'Package'])  # error
next(dralvo.open('Packages', text=True))[b'Package']  # error
next(dralvo.open('Packages'))['Package']  # error
dralvo.open('Packages').seek('0')  # error
dralvo.open('Packages').position = 0  # error


dralvo.parse_checksums(b'ab 1 x', digest='sha3')  # error
dralvo.parse_checksums(b'ab 1 x')[0].size.decode()  # error
dralvo.parse_checksums(b'ab 1 x')[0].name.encode()  # error
dralvo.parse_package_list(value=b'a deb x y')  # error
