// The usage terms printed by `license`: the notices of the libraries the
// program is built from, then the maker's terms.
#include <string>

#include "agents/dbagent/dbagent.h"

namespace zq::agents::dbagent {

namespace {

constexpr const char kLicense[] = R"(zq-mysql-metrics: usage terms and third-party notices
========================================================

This program contains, or is linked with, the open-source libraries listed
below. Each is used under its own licence, whose notice follows. Where a
licence asks for the full text to accompany the program, that text is
installed with the library on Debian systems under /usr/share/doc/<package>/
and /usr/share/common-licenses/.

--------------------------------------------------------------------------
1. MariaDB Connector/C (libmariadb)
   Copyright (C) 2000-2024 MariaDB Corporation Ab, MySQL AB and others
   Licence: GNU Lesser General Public License, version 2.1 or later

   This library is free software; you can redistribute it and/or modify it
   under the terms of the GNU Lesser General Public License as published by
   the Free Software Foundation; either version 2.1 of the License, or (at
   your option) any later version.

   This library is distributed in the hope that it will be useful, but
   WITHOUT ANY WARRANTY; without even the implied warranty of
   MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE. See the GNU Lesser
   General Public License for more details.

   The program uses the library through its public interface only and is
   linked with the shared library installed on the system, which may be
   replaced by a modified version of it. The full text of the licence is in
   /usr/share/common-licenses/LGPL-2.1, or at
   https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html

--------------------------------------------------------------------------
2. libcurl
   Copyright (c) 1996 - 2024, Daniel Stenberg, <daniel@haxx.se>, and many
   contributors, see the THANKS file.
   Licence: the curl licence

   All rights reserved.

   Permission to use, copy, modify, and distribute this software for any
   purpose with or without fee is hereby granted, provided that the above
   copyright notice and this permission notice appear in all copies.

   THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS
   OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF
   MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT OF
   THIRD PARTY RIGHTS. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE
   LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF
   CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH
   THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.

   Except as contained in this notice, the name of a copyright holder shall
   not be used in advertising or otherwise to promote the sale, use or other
   dealings in this Software without prior written authorization of the
   copyright holder.

--------------------------------------------------------------------------
3. OpenSSL (libssl, libcrypto)
   Copyright (c) 1998-2024 The OpenSSL Project Authors
   Copyright (c) 1995-1998 Eric A. Young, Tim J. Hudson
   Licence: Apache License, Version 2.0

   Licensed under the Apache License, Version 2.0 (the "License"); you may
   not use this file except in compliance with the License. You may obtain
   a copy of the License in /usr/share/common-licenses/Apache-2.0 or at
   https://www.apache.org/licenses/LICENSE-2.0

   Unless required by applicable law or agreed to in writing, software
   distributed under the License is distributed on an "AS IS" BASIS,
   WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
   See the License for the specific language governing permissions and
   limitations under the License.

--------------------------------------------------------------------------
4. zlib
   Copyright (C) 1995-2024 Jean-loup Gailly and Mark Adler
   Licence: the zlib licence

   This software is provided 'as-is', without any express or implied
   warranty. In no event will the authors be held liable for any damages
   arising from the use of this software.

   Permission is granted to anyone to use this software for any purpose,
   including commercial applications, and to alter it and redistribute it
   freely, subject to the following restrictions:

   1. The origin of this software must not be misrepresented; you must not
      claim that you wrote the original software. If you use this software
      in a product, an acknowledgment in the product documentation would be
      appreciated but is not required.
   2. Altered source versions must be plainly marked as such, and must not
      be misrepresented as being the original software.
   3. This notice may not be removed or altered from any source
      distribution.

--------------------------------------------------------------------------
5. liblzma (XZ Utils)
   Authors: Lasse Collin, Igor Pavlov and others
   Licence: public domain (releases before 5.6) / BSD Zero Clause License
   (releases from 5.6 on)

   Permission to use, copy, modify, and/or distribute this software for any
   purpose with or without fee is hereby granted.

   THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES
   WITH REGARD TO THIS SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF
   MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR
   ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES
   WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN
   ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF
   OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.

--------------------------------------------------------------------------
6. RE2
   Copyright (c) 2009 The RE2 Authors. All rights reserved.
   Licence: BSD 3-Clause License

)" R"(   Redistribution and use in source and binary forms, with or without
   modification, are permitted provided that the following conditions are
   met:

      * Redistributions of source code must retain the above copyright
        notice, this list of conditions and the following disclaimer.
      * Redistributions in binary form must reproduce the above copyright
        notice, this list of conditions and the following disclaimer in the
        documentation and/or other materials provided with the
        distribution.
      * Neither the name of Google Inc. nor the names of its contributors
        may be used to endorse or promote products derived from this
        software without specific prior written permission.

   THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS
   "AS IS" AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT
   LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A
   PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT OWNER
   OR CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL,
   EXEMPLARY, OR CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT LIMITED TO,
   PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES; LOSS OF USE, DATA, OR
   PROFITS; OR BUSINESS INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF
   LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING
   NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE OF THIS
   SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.

--------------------------------------------------------------------------
7. JSON for Modern C++ (nlohmann-json)
   Copyright (c) 2013-2022 Niels Lohmann <https://nlohmann.me>
   Licence: MIT License

   Permission is hereby granted, free of charge, to any person obtaining a
   copy of this software and associated documentation files (the
   "Software"), to deal in the Software without restriction, including
   without limitation the rights to use, copy, modify, merge, publish,
   distribute, sublicense, and/or sell copies of the Software, and to
   permit persons to whom the Software is furnished to do so, subject to
   the following conditions:

   The above copyright notice and this permission notice shall be included
   in all copies or substantial portions of the Software.

   THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS
   OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF
   MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT.
   IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY
   CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT,
   TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE
   SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.

--------------------------------------------------------------------------
8. gperftools (libprofiler)
   Copyright (c) 2005, Google Inc. All rights reserved.
   Licence: BSD 3-Clause License

   Redistribution and use in source and binary forms, with or without
   modification, are permitted under the same three conditions, and with
   the same disclaimer, as stated for RE2 in section 6 above, with "Google
   Inc." as the copyright holder.

--------------------------------------------------------------------------
Terms of use of zq-mysql-metrics
--------------------------------------------------------------------------

Copyright (c) Kavrimot. All rights reserved, except for the components
listed above, which remain under their own licences.

zq-mysql-metrics is provided to customers of the Kavrimot database
monitoring service for the purpose of monitoring their own database
servers and sending the resulting data to that service. You may install
and run it on as many hosts as your subscription covers. You may not
resell, sublicense or redistribute it apart from those components, nor
reverse engineer it except where the law allows you to do so regardless
of this restriction.

The program reads the performance figures, configuration, query texts
and plans of the servers it monitors and sends them to the service as
configured by its options; the options that restrict query texts and
samples are described in its help (--help and --help-secret).

THE PROGRAM IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL
KAVRIMOT BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY ARISING FROM,
OUT OF OR IN CONNECTION WITH THE PROGRAM OR ITS USE, EXCEPT AS YOUR
AGREEMENT WITH KAVRIMOT FOR THE SERVICE PROVIDES OTHERWISE.)";

}  // namespace

const std::string& LicenseText() {
  static const auto* text = new std::string(kLicense);
  return *text;
}

}  // namespace zq::agents::dbagent
