"""The plugin libraries export the entry point under its plain name."""
import struct
import subprocess


# The PE image of each pointer size: (machine, optional header magic, offset of
# the data directories in the optional header).
PE_IMAGES = {4: (0x14C, 0x10B, 96), 8: (0x8664, 0x20B, 112)}


def pe_exports(path, pointer_bytes):
    """The names in the export table of a PE file for this pointer size."""
    machine_wanted, magic, directories = PE_IMAGES[pointer_bytes]
    data = path.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    assert machine == machine_wanted, f"machine {machine:#x}"
    optional = pe + 24
    assert struct.unpack_from("<H", data, optional)[0] == magic, "PE32 or PE32+ as the pointers are"
    export_rva, _ = struct.unpack_from("<II", data, optional + directories)
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            _, virtual_size, address, raw_size, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
            if address <= rva < address + max(virtual_size, raw_size):
                return rva - address + raw
        raise AssertionError(f"RVA {rva:#x} in no section")

    if export_rva == 0:
        return []
    directory = offset(export_rva)
    count, = struct.unpack_from("<I", data, directory + 24)
    names_rva, = struct.unpack_from("<I", data, directory + 32)
    names = offset(names_rva)
    result = []
    for i in range(count):
        start = offset(struct.unpack_from("<I", data, names + 4 * i)[0])
        result.append(data[start:data.index(b"\0", start)].decode("ascii"))
    return result


def test_entry_point_is_exported_undecorated(build):
    fixture = build.built("fixtures", "fixture" + build.library_suffix)
    noexport = build.built("fixtures", "noexport" + build.library_suffix)
    if build.windows:
        names = pe_exports(fixture, build.target.pointer_bytes)
        assert "ZorvikModules" in names
        assert not [n for n in names if n.startswith("_ZorvikModules") or "@" in n], names
        assert "ZorvikModules" not in pe_exports(noexport, build.target.pointer_bytes)
    else:
        # Read, not loaded: a sanitizer build's library can't be loaded here.
        def exports(path):
            listing = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                                     check=True).stdout
            return [line.split()[-1] for line in listing.splitlines()]
        assert "ZorvikModules" in exports(fixture)
        assert "ZorvikModules" not in exports(noexport)
