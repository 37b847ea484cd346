"""The plugin libraries export the entry point under its plain name."""
import struct
import subprocess


def pe_exports(path):
    """The names in the export table of a 32-bit PE file."""
    data = path.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    assert machine == 0x14C, "an i386 image"
    optional = pe + 24
    assert struct.unpack_from("<H", data, optional)[0] == 0x10B, "PE32"
    export_rva, _ = struct.unpack_from("<II", data, optional + 96)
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
    fixture = build.root / "fixtures" / ("fixture" + build.library_suffix)
    noexport = build.root / "fixtures" / ("noexport" + build.library_suffix)
    if build.is_windows:
        names = pe_exports(fixture)
        assert "ZorvikModules" in names
        assert not [n for n in names if n.startswith("_ZorvikModules") or "@" in n], names
        assert "ZorvikModules" not in pe_exports(noexport)
    else:
        # Read, not loaded: a sanitizer build's library can't be loaded here.
        def exports(path):
            listing = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                                     check=True).stdout
            return [line.split()[-1] for line in listing.splitlines()]
        assert "ZorvikModules" in exports(fixture)
        assert "ZorvikModules" not in exports(noexport)
