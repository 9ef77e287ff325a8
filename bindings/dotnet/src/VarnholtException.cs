using System;
using Varnholt.Interop;

namespace Varnholt
{
    /// <summary>A call of the library that failed, with the library's result code.</summary>
    public class VarnholtException : Exception
    {
        /// <summary>The failure of function, with its result code and why, in words.</summary>
        public VarnholtException(string function, ResultCode result, string reason)
            : base(string.Format("{0} failed ({1}): {2}", function, (int)result, reason))
        {
            Function = function;
            Result = result;
        }

        /// <summary>The library function, e.g. "Varnholt_Create".</summary>
        public string Function { get; private set; }

        /// <summary>Its result code.</summary>
        public ResultCode Result { get; private set; }
    }
}
