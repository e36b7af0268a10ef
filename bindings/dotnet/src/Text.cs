using System;

namespace Ostrel
{
    // Texts to and from the library.
    internal static class Text
    {
        // A first buffer that holds an endpoint GUID and most paths; a longer text takes a second
        // call with the size the first asked for.
        private const int FirstBufferChars = 128;

        internal delegate int Query(char[] buffer, ref UIntPtr chars);

        // The buffer protocol (ostrel_result): call with a buffer, and again with one of the size
        // asked for while the text does not fit. The text may grow meanwhile, so each answer is
        // looked at afresh.
        internal static string Read(Query query)
        {
            char[] buffer = new char[FirstBufferChars];
            while (true)
            {
                UIntPtr chars = new UIntPtr((uint)buffer.Length);
                int result = query(buffer, ref chars);
                ulong needed = chars.ToUInt64();
                if (result == Native.Ok)
                {
                    if (needed == 0 || needed > (ulong)buffer.Length)
                        throw new InvalidOperationException("The library said its text fits in " + buffer.Length + " characters but needs " + needed + ".");
                    return new string(buffer, 0, (int)needed - 1);
                }
                if (result != Native.BufferTooSmall || needed <= (ulong)buffer.Length || needed > int.MaxValue)
                    throw new InvalidOperationException("The library refused a text buffer (result " + result + ", " + needed + " characters).");
                buffer = new char[(int)needed];
            }
        }

        // A text for the library, which ends it at its first zero: one with a zero inside would
        // reach it cut short, so it is refused.
        internal static string Argument(string text, string name)
        {
            if (text == null) throw new ArgumentNullException(name);
            if (text.IndexOf('\0') >= 0) throw new ArgumentException("The text has a zero character inside; the library would see it cut short there.", name);
            return text;
        }
    }
}
