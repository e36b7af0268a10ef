using System;
using System.Collections.Generic;
using System.IO;
using System.IO.Compression;
using System.Linq;
using System.Reflection;
using System.Xml.Linq;
using NUnit.Framework;

namespace Ostrel.Tests
{
    // The NuGet package as bindings/dotnet/build packs it (OSTREL_PACKAGE), and the assembly in it.
    [TestFixture]
    public class PackageTests
    {
        private static string PackagePath { get { return Environment.GetEnvironmentVariable("OSTREL_PACKAGE"); } }

        private static byte[] Read(ZipArchiveEntry entry)
        {
            using (Stream stream = entry.Open())
            using (MemoryStream copy = new MemoryStream())
            {
                stream.CopyTo(copy);
                return copy.ToArray();
            }
        }

        // The machine a PE file is built for (IMAGE_FILE_HEADER.Machine).
        private static int PeMachine(byte[] image)
        {
            int header = BitConverter.ToInt32(image, 0x3C);
            Assert.AreEqual(0x00004550, BitConverter.ToInt32(image, header), "no PE signature");
            return BitConverter.ToUInt16(image, header + 4);
        }

        [Test]
        public void PackageHoldsTheAssemblyAndBothDlls()
        {
            using (ZipArchive package = ZipFile.OpenRead(PackagePath))
            {
                // What NuGet itself adds ([Content_Types].xml, _rels/, package/) aside.
                string[] listing = package.Entries.Select(e => e.FullName)
                    .Where(name => !name.StartsWith("_rels/") && !name.StartsWith("package/") && name != "[Content_Types].xml")
                    .OrderBy(name => name, StringComparer.Ordinal).ToArray();
                CollectionAssert.AreEqual(new[]
                {
                    "Ostrel.nuspec",
                    "lib/netstandard2.0/Ostrel.dll",
                    "lib/netstandard2.0/Ostrel.xml",
                    "runtimes/win-x64/native/ostrel.dll",
                    "runtimes/win-x86/native/ostrel.dll",
                }, listing);

                Assert.AreEqual(0x014C, PeMachine(Read(package.GetEntry("runtimes/win-x86/native/ostrel.dll"))), "win-x86 is not i386");
                Assert.AreEqual(0x8664, PeMachine(Read(package.GetEntry("runtimes/win-x64/native/ostrel.dll"))), "win-x64 is not x86-64");

                byte[] packed = Read(package.GetEntry("lib/netstandard2.0/Ostrel.dll"));
                CollectionAssert.AreEqual(File.ReadAllBytes(typeof(AudioNotify).Assembly.Location), packed, "the packed assembly is not the one tested");
                Assembly inside = Assembly.Load(packed);
                Assert.AreEqual(Library.BindingVersion.ToString(3), inside.GetName().Version.ToString(3));

                XDocument nuspec = XDocument.Load(package.GetEntry("Ostrel.nuspec").Open());
                XNamespace ns = nuspec.Root.Name.Namespace;
                XElement metadata = nuspec.Root.Element(ns + "metadata");
                Assert.AreEqual("Ostrel", metadata.Element(ns + "id").Value);
                Assert.AreEqual(Library.BindingVersion.ToString(3), metadata.Element(ns + "version").Value);
            }
        }

        // The assembly uses only types that .NET Standard 2.0 has, so that .NET Framework 4.6.1+
        // and .NET 6+ hosts both take it: each type it refers to is one that the netstandard
        // facade forwards.
        [Test]
        public void AssemblyUsesOnlyNetStandard20Types()
        {
            Assembly netstandard = Assembly.Load("netstandard, Version=2.0.0.0, Culture=neutral, PublicKeyToken=cc7b13ffcd2ddd51");
            Module module = typeof(AudioNotify).Assembly.ManifestModule;
            List<string> outside = new List<string>();
            int seen = 0;
            for (int row = 1; ; ++row)
            {
                Type type;
                try { type = module.ResolveType(0x01000000 | row); }
                catch (ArgumentOutOfRangeException) { break; }
                ++seen;
                if (netstandard.GetType(type.FullName) == null) outside.Add(type.FullName);
            }
            Assert.Greater(seen, 20);
            CollectionAssert.IsEmpty(outside);
            foreach (AssemblyName reference in typeof(AudioNotify).Assembly.GetReferencedAssemblies())
                Assert.Contains(reference.Name, new[] { "mscorlib", "System", "netstandard" });
        }
    }
}
